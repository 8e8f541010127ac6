#include "support/export_spool.h"

#include "backend/background_export.h"
#include "base/log.h"
#include "support/content_cache.h"
#include "support/file_reading.h"
#include "support/spool_file.h"

#include <filesystem>

namespace {
// The content cache's version of node's export in the format of link: the
// format, the document's date (a document has no checksum) and its title,
// which an export may carry.
std::string exportVersion(const CloudNode* node, const cString& link) {
    return std::string("export ") + exportLabel(link) + " " + node->modifiedDate.c_str() + " " +
           node->title.c_str();
}

// A new spool file for an export of node; none, with a log line and h.failure
// Service, when it cannot be made.
std::unique_ptr<SpoolFile> newSpool(cCloudHandler& h, const CloudNode* node) {
    std::string error;
    std::unique_ptr<SpoolFile> spool =
        SpoolFile::create(ExportFolder(h.cacheFolder), "export", error);
    if (!spool) {
        h.logLine("'" + std::string(node->title.c_str()) + "' cannot be exported: " + error);
        h.failure = CloudFailure::Service;
    }
    return spool;
}

// The whole export in spool, kept under version: the cache's entry when it
// takes it, else the spool file itself.
std::unique_ptr<ContentSource> keep(cCloudHandler& h, const CloudNode* node,
                                    const std::string& version, std::unique_ptr<SpoolFile> spool) {
    ContentCache* cache = h.contentCache.get();
    if (CacheEntry* kept = cache ? cache->adoptWhole(node->id.c_str(), version, *spool) : nullptr)
        return std::make_unique<CachedContent>(CacheHold(cache, kept));
    return spool;
}
} // namespace

std::string ExportFolder(const std::string& cacheFolder) {
    return cacheFolder + "/exports";
}

void ClearExportFolder(const std::string& cacheFolder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ExportFolder(cacheFolder), ec))
        if (entry.is_regular_file(ec) || entry.is_symlink(ec))
            std::filesystem::remove(entry.path(), ec);
}

std::unique_ptr<ContentSource> CachedExport(cCloudHandler& h, const CloudNode* node,
                                            const cString& link) {
    ContentCache* cache = h.contentCache.get();
    if (CacheEntry* held =
            cache ? cache->acquireWhole(node->id.c_str(), exportVersion(node, link)) : nullptr)
        return std::make_unique<CachedContent>(CacheHold(cache, held));
    return nullptr;
}

std::shared_ptr<BackgroundExport> BeginExport(cCloudHandler& h, const CloudNode* node,
                                              const cString& link, std::function<void()> ready) {
    h.failure = CloudFailure::None;
    auto job = std::make_shared<BackgroundExport>();
    job->url = link.c_str();
    job->version = exportVersion(node, link);
    job->spool = newSpool(h, node);
    if (!job->spool) return nullptr;
    if (!h.beginExport(job, std::move(ready))) return nullptr;
    return job;
}

std::unique_ptr<ContentSource> TakeExport(cCloudHandler& h, const CloudNode* node,
                                          BackgroundExport& job, bool& renew) {
    renew = false;
    CloudFailure failure = CloudFailure::None;
    switch (ExportResult(job, failure)) {
    case ExportOutcome::Done:
        h.failure = CloudFailure::None;
        return keep(h, node, job.version, std::move(job.spool));
    case ExportOutcome::Renew:
        renew = h.http.renewal() && !h.http.renewal()().empty();
        failure = CloudFailure::Refused;
        break;
    case ExportOutcome::TooLarge:
        LogError("the export of '%s' is larger than export_max_size (%lld bytes): not read",
                 node->driveTitle.c_str(), static_cast<long long>(job.maxSize));
        break;
    case ExportOutcome::Failed:
        break;
    }
    // A failed export's spool file goes with it: nothing of it stays.
    job.spool.reset();
    h.failure = failure;
    return nullptr;
}

std::unique_ptr<ContentSource> ExportToDisk(cCloudHandler& h, CloudNode* node,
                                            const cString& link) {
    if (std::unique_ptr<ContentSource> held = CachedExport(h, node, link)) return held;
    std::unique_ptr<SpoolFile> spool = newSpool(h, node);
    if (!spool) return nullptr;
    // A failed export's spool file goes with it: nothing of it stays.
    if (!h.downloadExport(link, node, *spool)) return nullptr;
    return keep(h, node, exportVersion(node, link), std::move(spool));
}
