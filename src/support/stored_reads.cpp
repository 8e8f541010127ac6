#include "support/stored_reads.h"

#include "backend/background_download.h"
#include "backend/read_ahead.h"
#include "backend/transfer_progress.h"
#include "support/content_cache.h"
#include "volume/failure_codes.h"
#include "volume/lock_rules.h"
#include "volume/remote_changes.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
// bytes a read of handle took from the network: the handle's download shows
// its progress against the file's size.
void countDownloaded(cBuffer* handle, const CloudNode* node, int64_t bytes) {
    if (bytes <= 0) return;
    if (!handle->downloadProgress)
        handle->downloadProgress = std::make_unique<TransferProgress>(
            TransferDirection::Download, node->title.c_str(), node->fileSize);
    handle->downloaded += bytes;
    handle->downloadProgress->reached(handle->downloaded);
}

void rangedDownload(cCloudHandler& h, cBuffer* handle, CloudNode* node, uint8_t* destination,
                    int32_t length, TaskCommand& cmd) {
    int64_t amount = length;
    if (handle->position + amount > node->fileSize) amount = node->fileSize - handle->position;
    int32_t received = 0;
    if (!h.downloadRange(node->downloadUrl, handle->position, static_cast<int32_t>(amount),
                         destination, &received)) {
        cmd.result = -1;
        cmd.error = dosErrorFor(h.failure, CloudUse::Reading);
        return;
    }
    if (!downloadStillPinned(h, node, handle, cmd.error)) {
        cmd.result = -1;
        return;
    }
    countDownloaded(handle, node, received);
    handle->position += received;
    cmd.result = received;
}

// After a 401: a renewed token for the read-ahead, once per failure; false
// when the 401 stands.
bool renewFor(cCloudHandler& h, ReadAhead& readAhead, const ReadAhead::Outcome& failure) {
    if (failure.httpStatus != 401 || failure.renewedAlready || !h.http.renewal()) return false;
    std::string line = h.http.renewal()();
    if (line.empty()) return false;
    readAhead.setBearer(line);
    return true;
}

// The content cache's entry of the version handle reads, taken at its first
// read; none without a content cache.
CacheEntry* cacheEntryFor(cCloudHandler& h, cBuffer* handle, const CloudNode* node) {
    if (!handle->cached && h.contentCache) {
        handle->cached = CacheHold(
            h.contentCache.get(),
            h.contentCache->acquire(node->id.c_str(), handle->pinnedVersion, node->fileSize));
        // What a reader of the same version that closed a moment ago brought.
        if (handle->cached) settleClosedReadersOf(h, handle->cached.get());
    }
    return handle->cached.get();
}

// Delivers bytes read into the caller's memory: the handle has read from its
// version from now on (volume/remote_changes.h: a change turns it stale).
void deliver(cBuffer* handle, TaskCommand& cmd, uint32_t bytes) {
    if (bytes > 0 && handle->downloads == 0) handle->downloads = 1;
    handle->position += bytes;
    cmd.result = bytes;
}

// A reply held another length than the size of the version handle reads. The
// drive is asked once which version it holds now: when it still names that one,
// its listing misstates the content's size and the handle's reads fail with an
// error of the disk (EIO), said once in the log; otherwise the content moved on,
// its reads fail as stale from now on, and the version's cached bytes go.
void contentChangedUnder(cCloudHandler& h, cBuffer* handle, CloudNode* node, TaskCommand& cmd) {
    DriveItem item;
    if (!handle->stale && !handle->misstated && h.fetchItem(node->id, item) == 1 &&
        contentVersion(item) == handle->pinnedVersion) {
        handle->misstated = true;
        h.logOnce("misstated " + std::string(node->id.c_str()) + " " + handle->pinnedVersion,
                  "'" + std::string(node->title.c_str()) + "' (entry " + node->id.c_str() +
                      ") cannot be read: the drive lists it at " + std::to_string(node->fileSize) +
                      " bytes, but its download holds another length");
    }
    if (handle->misstated) {
        cmd.result = -1;
        cmd.error = ERROR_DISK_NOT_VALIDATED;
        return;
    }
    if (!handle->stale)
        h.logLine("'" + std::string(node->title.c_str()) +
                  "' changed on the drive while being read here: further reads of it fail "
                  "rather than mix old and new content");
    handle->stale = true;
    if (h.contentCache) h.contentCache->forget(node->id.c_str(), "");
    cmd.result = -1;
    cmd.error = ERROR_OBJECT_NOT_FOUND;
}
} // namespace

namespace {
// The read hung on job for its worker to answer is taken back (the task
// process runs it, or a later read, itself); false when it was answered.
bool withdrawParked(BackgroundDownload& job) {
    std::lock_guard<std::mutex> guard(job.lock);
    std::shared_ptr<ParkedRead> parked = std::move(job.parked);
    return !parked || parked->withdraw();
}
} // namespace

void dropReadAhead(cCloudHandler& h, cBuffer* handle) {
    handle->cached.reset();
    if (!handle->readAhead && !handle->download) return;
    // A read of the former version parked on the download runs again.
    if (handle->download) withdrawParked(*handle->download);
    retireReadAhead(h, std::move(handle->readAhead));
    handle->download.reset();
    if (h.wakeHandler) h.wakeHandler(reinterpret_cast<uintptr_t>(handle));
}

namespace {
// Parks cmd, a read of wanted bytes on handle, until the download it waits
// for (handle's) ends; the download's worker may answer it (parked_read.h).
void parkOnDownload(cCloudHandler& h, cBuffer* handle, const CloudNode* node, uint32_t wanted,
                    TaskCommand& cmd) {
    cmd.parkKey = static_cast<uintptr_t>(cmd.arg1);
    h.waitsFor = "the download of '" + std::string(node->title.c_str()) + "'";
    BackgroundDownload& job = *handle->download;
    std::lock_guard<std::mutex> guard(job.lock);
    if (job.finished) return; // its wake is on the way
    if (job.parked) job.parked->withdraw();
    job.parked = std::make_shared<ParkedRead>(reinterpret_cast<uint8_t*>(cmd.arg2),
                                              handle->position, wanted);
    cmd.parkedRead = job.parked;
}

// Posts the download of node's whole content for handle; it wakes the reads
// parked on the handle once it ended. False when the back-end downloads on
// the task process only.
bool beginWhole(cCloudHandler& h, cBuffer* handle, const CloudNode* node, bool renewed) {
    auto job = std::make_shared<BackgroundDownload>();
    job->url = node->downloadUrl.c_str();
    job->size = node->fileSize;
    job->renewed = renewed;
    auto key = reinterpret_cast<uintptr_t>(handle);
    // The job lives while its worker runs it.
    BackgroundDownload* running = job.get();
    if (!h.beginDownload(job, [&h, key, running] {
            AnswerParkedRead(*running);
            if (h.wakeHandler) h.wakeHandler(key);
        }))
        return false;
    handle->download = std::move(job);
    return true;
}

// A small stored file is fetched whole at its first read that the content
// cache cannot serve, in one request on a download worker's kept connection;
// its reads are then served from the bytes the handle holds. False when the
// back-end cannot (the read-ahead serves then).
bool readSmallFile(cCloudHandler& h, cBuffer* handle, CloudNode* node, uint32_t wanted,
                   TaskCommand& cmd) {
    if (!handle->download) {
        if (!beginWhole(h, handle, node, false)) return false;
        parkOnDownload(h, handle, node, wanted, cmd);
        return true;
    }
    BackgroundDownload& job = *handle->download;
    bool finished;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        finished = job.finished;
    }
    if (!finished) {
        parkOnDownload(h, handle, node, wanted, cmd);
        return true;
    }
    withdrawParked(job);
    if (!job.held) {
        CloudFailure failure = CloudFailure::None;
        DownloadOutcome outcome = DownloadResult(job, failure);
        if (outcome == DownloadOutcome::Renew) {
            // A token that expired meanwhile: renewed here and asked again, once.
            std::string line = h.http.renewal() ? h.http.renewal()() : "";
            if (!line.empty() && beginWhole(h, handle, node, true)) {
                parkOnDownload(h, handle, node, wanted, cmd);
                return true;
            }
            outcome = DownloadOutcome::Failed;
            failure = CloudFailure::Refused;
        }
        if (outcome != DownloadOutcome::Done) {
            // The next read asks afresh.
            handle->download.reset();
            if (outcome == DownloadOutcome::Changed) {
                contentChangedUnder(h, handle, node, cmd);
                return true;
            }
            h.failure = failure;
            cmd.result = -1;
            cmd.error = dosErrorFor(failure, CloudUse::Reading);
            return true;
        }
        job.held = true;
        countDownloaded(handle, node, static_cast<int64_t>(job.bytes.size()));
        // With a content cache the version was settled at open (see
        // readStoredFile): the whole content is kept for later once the
        // handle closes (retireHandle), after the close's reply.
    }
    std::copy_n(job.bytes.begin() + handle->position, wanted, reinterpret_cast<uint8_t*>(cmd.arg2));
    deliver(handle, cmd, wanted);
    return true;
}
} // namespace

void readAnsweredBehind(cBuffer* handle, CloudNode* node, uint32_t count) {
    if (handle->download) {
        BackgroundDownload& job = *handle->download;
        withdrawParked(job);
        CloudFailure failure = CloudFailure::None;
        if (!job.held && DownloadResult(job, failure) == DownloadOutcome::Done) {
            job.held = true;
            countDownloaded(handle, node, static_cast<int64_t>(job.bytes.size()));
        }
    }
    if (count > 0 && handle->downloads == 0) handle->downloads = 1;
    handle->position += count;
}

void beginSmallFileAtOpen(cCloudHandler& h, cBuffer* handle, CloudNode* node) {
    if (handle->mode != HANDLE_READ || node->pending || node->fileSize <= 0 ||
        node->fileSize > kWholeAtOnce || node->downloadUrl.empty() || handle->download)
        return;
    CacheEntry* cached = cacheEntryFor(h, handle, node);
    if (cached != nullptr && cached->complete()) return;
    beginWhole(h, handle, node, false);
}

void readStoredFile(cCloudHandler& h, cBuffer* handle, CloudNode* node, TaskCommand& cmd) {
    auto* destination = reinterpret_cast<uint8_t*>(cmd.arg2);
    handle->readFrom = true;
    h.readingPrograms.read(TaskName(cmd.sender));
    int32_t length = static_cast<int32_t>(cmd.arg3);
    if (handle->stale || handle->misstated) {
        // The content this handle read is no longer the drive's, or the drive
        // misstates its size.
        cmd.result = -1;
        cmd.error = handle->stale ? ERROR_OBJECT_NOT_FOUND : ERROR_DISK_NOT_VALIDATED;
        return;
    }
    if (length == 0 || handle->position >= node->fileSize) return;
    uint32_t wanted =
        static_cast<uint32_t>(std::min<int64_t>(length, node->fileSize - handle->position));
    CacheEntry* cached = cacheEntryFor(h, handle, node);
    if (cached != nullptr && cached->read(handle->position, destination, wanted)) {
        deliver(handle, cmd, wanted);
        return;
    }
    if (!handle->readAhead && node->fileSize <= kWholeAtOnce && !node->downloadUrl.empty() &&
        readSmallFile(h, handle, node, wanted, cmd))
        return;
    uintptr_t key = static_cast<uintptr_t>(cmd.arg1);
    if (!handle->readAhead) {
        handle->readAhead = h.openReadAhead(node, [&h, key] {
            if (h.wakeHandler) h.wakeHandler(key);
        });
    }
    if (!handle->readAhead) {
        rangedDownload(h, handle, node, destination, length, cmd);
        return;
    }
    // Signed in, with a token renewed when it expired: the read-ahead's requests
    // carry it from here on.
    if (!h.isAuthorised()) {
        h.failure = CloudFailure::Refused;
        cmd.result = -1;
        cmd.error = dosErrorFor(h.failure, CloudUse::Reading);
        return;
    }
    ReadAhead& readAhead = *handle->readAhead;
    readAhead.useBearer(std::string(kBearerPrefix) +
                        (h.accessToken != nullptr ? h.accessToken : ""));
    // With a content cache the bytes are kept as they lie in the read-ahead's
    // window, lent to the cache's writer: no copy of them is made here.
    std::vector<LentBytes> lent;
    std::vector<LentBytes>* keep = cached != nullptr ? &lent : nullptr;
    ReadAhead::Outcome o =
        readAhead.read(handle->position, static_cast<uint32_t>(length), destination, keep);
    if (o.status == ReadAhead::Status::Failed && renewFor(h, readAhead, o))
        o = readAhead.read(handle->position, static_cast<uint32_t>(length), destination, keep);
    switch (o.status) {
    case ReadAhead::Status::Done:
        if (cached != nullptr) {
            // With a content cache the version was settled at open, from what
            // the volume knows: the bytes are that version's, kept for later.
            cached->store(handle->position, std::move(lent));
        } else if (o.bytes > 0 && !downloadsStillPinned(h, node, handle, o.windows, cmd.error)) {
            // Without one, the bytes count as read only while the drive still
            // holds the content version the handle reads.
            cmd.result = -1;
            break;
        }
        countDownloaded(handle, node, o.bytes);
        deliver(handle, cmd, o.bytes);
        break;
    case ReadAhead::Status::Waiting:
        cmd.parkKey = key;
        h.waitsFor = "the download of '" + std::string(node->title.c_str()) + "'";
        break;
    case ReadAhead::Status::Failed:
        if (o.contentChanged) {
            contentChangedUnder(h, handle, node, cmd);
            break;
        }
        h.failure = o.failure;
        cmd.result = -1;
        cmd.error = dosErrorFor(o.failure, CloudUse::Reading);
        break;
    }
}
