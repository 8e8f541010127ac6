#include "support/export_spool.h"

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

std::unique_ptr<ContentSource> ExportToDisk(cCloudHandler& h, CloudNode* node,
                                            const cString& link) {
    ContentCache* cache = h.contentCache.get();
    std::string version = exportVersion(node, link);
    if (CacheEntry* held = cache ? cache->acquireWhole(node->id.c_str(), version) : nullptr)
        return std::make_unique<CachedContent>(CacheHold(cache, held));
    std::string error;
    std::unique_ptr<SpoolFile> spool =
        SpoolFile::create(ExportFolder(h.cacheFolder), "export", error);
    if (!spool) {
        h.logLine("'" + std::string(node->title.c_str()) + "' cannot be exported: " + error);
        h.failure = CloudFailure::Service;
        return nullptr;
    }
    // A failed export's spool file goes with it: nothing of it stays.
    if (!h.downloadExport(link, node, *spool)) return nullptr;
    if (CacheEntry* kept = cache ? cache->adoptWhole(node->id.c_str(), version, *spool) : nullptr)
        return std::make_unique<CachedContent>(CacheHold(cache, kept));
    return spool;
}
