/*
 * Carries a file's changes from the first write to the drive. preparePending builds the spool
 * file, from stored content where some is kept; markChanged notes each change, commitNode uploads
 * the spool and then sets a waiting date, and settleNode drops or keeps the spool once no writer
 * is left. The state they share is node->pending: readPending and markChanged use it unchecked, so
 * preparePending must have succeeded before them.
 */
#include "volume/pending_content.h"

#include "backend/transfer_progress.h"
#include "base/log.h"
#include "platform/dos_time.h"
#include "support/dates.h"
#include "support/stored_reads.h"
#include "volume/conflicts.h"
#include "volume/failure_codes.h"
#include "volume/node_tree.h"
#include "volume/remote_changes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace {
// Stored content is fetched into a spool file in pieces of this size.
constexpr int32_t kFetchPiece = 4 * 1048576;

bool isWriter(const cBuffer* handle) {
    return handle->mode == HANDLE_WRITE;
}

// Copies the first length bytes of node's stored content into spool.
int32_t fetchStored(cCloudHandler& h, CloudNode* node, SpoolFile& spool, int64_t length) {
    // The buffer is no larger than the content needs. For 10485760 bytes the loop asks for
    // 4194304, 4194304 and 2097152 bytes.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(length, kFetchPiece)));
    TransferProgress progress(TransferDirection::Download, node->title.c_str(), length);
    progress.waitedFor(); // the call that changes part of the file waits
    int64_t offset = 0;
    while (offset < length) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(length - offset, kFetchPiece));
        int32_t received = 0;
        // A short reply is accepted, as the next request starts where it ended. An empty one
        // counts as a failure, since the offset would never advance.
        if (!h.downloadRange(node->downloadUrl, offset, want, piece.data(), &received) ||
            received <= 0)
            return ERROR_DISK_NOT_VALIDATED;
        if (!spool.writeAt(offset, piece.data(), static_cast<size_t>(received))) {
            int saved = errno;
            // EIO stands in when errno is 0, because writeFailureError takes 0 to mean a failure
            // in the cloud.
            return writeFailureError(h, saved != 0 ? saved : EIO);
        }
        offset += received;
        progress.reached(offset);
    }
    return 0;
}

// A new file's entry made by a commit whose content then failed: out of the
// drive again, so that no empty or partial file stands under its name.
void withdrawEntry(cCloudHandler& h, CloudNode* node) {
    if (!h.updateEntry(node, kUpdateTrash)) return; // the next commit uploads to it
    // With no id the node counts as new again, so the next commit starts afresh. The index still
    // files it under the old id until reindexNode runs.
    node->id = "";
    node->downloadUrl = "";
    node->fileSize = 0;
    h.reindexNode(node);
}

} // namespace

void takeBase(PendingContent& content, const CloudNode* node) {
    content.baseEtag = node->etag;
    // MD5, date and size are taken together or not at all; a size of -1 marks them unknown. The
    // ETag is taken either way.
    bool known = !node->id.empty() && !node->md5Checksum.empty();
    content.baseMd5 = known ? node->md5Checksum.c_str() : "";
    content.baseDate = known ? node->modifiedDate.c_str() : "";
    content.baseSize = known ? node->fileSize : -1;
}

int64_t contentLength(const CloudNode* node) {
    if (node->pending) return node->pending->spool->contentLength();
    return node->fileSize;
}

int64_t readPending(const CloudNode* node, int64_t offset, void* data, int32_t length) {
    // Returns before the cast, which would turn a negative length into a huge size.
    if (length <= 0) return 0;
    return node->pending->spool->readAt(offset, data, static_cast<size_t>(length));
}

int32_t preparePending(cCloudHandler& h, CloudNode* node, int64_t keep) {
    if (node->pending) return 0;
    std::string reason;
    auto pending = std::make_unique<PendingContent>();
    // Cleared so that a failure that sets no errno is not reported with an older one.
    errno = 0;
    pending->spool = SpoolFile::create(h.cacheFolder, node->title.c_str(), reason);
    if (!pending->spool) {
        int saved = errno;
        LogError("%s", reason.c_str());
        return writeFailureError(h, saved != 0 ? saved : EIO);
    }
    // A new file has nothing stored to keep. With 100 bytes stored, a keep of 500 fetches 100.
    keep = std::min(keep, node->id.empty() ? 0 : node->fileSize);
    if (keep > 0) {
        int32_t error = fetchStored(h, node, *pending->spool, keep);
        if (error != 0) return error;
    }
    // An existing file starts unchanged even when keep cuts it short: without markChanged,
    // commitNode would not upload it.
    pending->changed = node->id.empty();
    takeBase(*pending, node);
    node->pending = std::move(pending);
    return 0;
}

void markChanged(CloudNode* node) {
    node->pending->changed = true;
    node->pending->modifiedDate = "";
    DateStamp now;
    int millis = DateStampNowMillis(&now);
    node->modifiedDate = formatDate(now, millis).c_str();
}

int32_t commitNode(cCloudHandler& h, CloudNode* node) {
    PendingContent* pending = node->pending.get();
    if (pending == nullptr) return 0;
    if (pending->changed) {
        bool wasNew = node->id.empty();
        if (!h.uploadContent(node, *pending->spool, pending->modifiedDate)) {
            // The error is taken before withdrawEntry makes a drive call of its own.
            int32_t error = writeFailureError(h);
            if (wasNew && !node->id.empty()) withdrawEntry(h, node);
            return error;
        }
        if (!h.storedBeside.id.empty()) {
            // Refused as changed elsewhere: the content went beside the file.
            keptBeside(h, node, h.storedBeside, node->id.c_str());
        } else {
            // The reply re-filled the node: its id (for a new file) and its title.
            h.reindexNode(node);
            takeBase(*pending, node);
        }
        // Cleared before the date step, so that if setting the date fails, the next commit repeats
        // only that and not the upload.
        pending->changed = false;
        node->writtenHere = true;
    }
    if (!pending->modifiedDate.empty()) {
        if (!sameInstant(node->modifiedDate.c_str(), pending->modifiedDate.c_str()) &&
            !h.setModifiedDate(node, pending->modifiedDate))
            return writeFailureError(h);
        pending->modifiedDate = "";
    }
    takeOwnContent(h, node);
    return 0;
}

void takeOwnContent(cCloudHandler& h, CloudNode* node) {
    h.changedDuringRead.insert(node->id.c_str());
    std::string version = contentVersion(node);
    for (cBuffer* handle : node->handles) {
        handle->pinnedVersion = version;
        handle->downloads = 0;
        dropReadAhead(h, handle);
    }
}

bool settleNode(cCloudHandler& h, CloudNode* node, int32_t error) {
    for (cBuffer* handle : node->handles)
        if (isWriter(handle)) return false;
    if (!node->pending) return false;
    // Queued: the write-back queue sends it; the node shows it meanwhile.
    if (node->pending->queueKey != 0 && error == 0) return false;
    // A date still waiting counts as uncommitted too, so the spool is then kept although the
    // content may already be stored.
    bool committed = error == 0 && !node->pending->changed && node->pending->modifiedDate.empty();
    if (!committed) {
        char why[64];
        std::snprintf(why, sizeof why, "its upload failed with DOS error %d",
                      static_cast<int>(error));
        keepPendingSpool(node, why);
    }
    // Only now, since keepPendingSpool reaches the spool through node->pending.
    node->pending.reset();
    // A new file that never reached the drive has nothing left to show.
    if (!node->id.empty() || node->locks.count() > 0 || node->handles.count() > 0) return false;
    // Detached first, or the pool and index would still point at the freed node. After true the
    // caller must not touch node.
    if (!h.detachNode(node)) return false;
    destroyNode(h, node);
    return true;
}

void keepPendingSpool(const CloudNode* node, const char* why) {
    const SpoolFile& spool = *node->pending->spool;
    node->pending->spool->keep();
    LogError("\"%s\" is not stored on the drive (%s); its %lld bytes are kept in %s",
             node->title.c_str(), why, static_cast<long long>(spool.contentLength()),
             spool.path().c_str());
}

int32_t writeFailureError(const cCloudHandler& h, int localErrno) {
    // A used-up disk quota (EDQUOT) is reported as a full disk.
    if (localErrno != 0)
        return localErrno == ENOSPC || localErrno == EDQUOT ? ERROR_DISK_FULL
                                                            : ERROR_DISK_NOT_VALIDATED;
    return dosErrorFor(h.failure, CloudUse::Changing);
}
