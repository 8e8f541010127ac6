#include "volume/content_copies.h"

#include "base/log.h"
#include "volume/file_handles.h"
#include "volume/pending_content.h"
#include "volume/remote_changes.h"

namespace {
// The target takes over what the drive answered for its copy; its own name in
// the volume stays. The empty content it held here goes: the copy is what the
// drive stores, and a later write starts from it as from any stored file.
void becomeCopy(cCloudHandler& h, CloudNode* target, const CloudNode& made) {
    target->pending.reset();
    target->id = made.id;
    target->newId.clear();
    target->driveTitle = made.driveTitle;
    target->mimeType = made.mimeType;
    target->iconLink = made.iconLink;
    target->modifiedDate = made.modifiedDate;
    target->downloadUrl = made.downloadUrl;
    target->md5Checksum = made.md5Checksum;
    target->etag = made.etag;
    target->fileSize = made.fileSize;
    target->executable = made.executable;
    target->driveId = made.driveId;
    target->rights = made.rights;
    h.reindexNode(target);
    h.changedDuringRead.insert(target->id.c_str());
    std::string version = contentVersion(target);
    for (cBuffer* handle : target->handles) {
        handle->pinnedVersion = version;
        handle->downloads = 0;
    }
}

// The file the copy replaced goes to the trash, as a file replaced by a
// rename does.
void trashReplaced(cCloudHandler& h, const cString& id, const cString& title) {
    CloudNode replaced;
    replaced.id = id;
    h.changedDuringRead.insert(id.c_str());
    if (!h.updateEntry(&replaced, kUpdateTrash))
        h.logLine("'" + std::string(title.c_str()) + "' was replaced by a copy made on the " +
                  "drive, and its former content stays beside it (" + id.c_str() + ")");
}
} // namespace

const char* whyNoDriveCopy(const CloudNode* source, const cBuffer* from, const CloudNode* target,
                           const cBuffer* to, const ContentCopy& range) {
    if (source == target) return "the same file";
    if (source->isFolder || source->id.empty() || source->departed) return "no stored file";
    if (source->exportLinks.count() > 0 || source->downloadUrl.empty()) return "a document";
    if (source->pending) return "the source has content not on the drive";
    if (from->stale || from->pinnedVersion != contentVersion(source))
        return "the source changed since it was opened";
    if (to->mode != HANDLE_WRITE || target->isFolder || target->departed)
        return "the target is not being written";
    if (target->handles.count() != 1) return "the target is open more than once";
    const PendingContent* pending = target->pending.get();
    if (pending == nullptr || pending->queueKey != 0 || pending->spool->contentLength() != 0 ||
        !pending->modifiedDate.empty())
        return "the target holds content";
    if (range.sourceOffset != 0 || range.destinationOffset != 0 || source->fileSize <= 0 ||
        range.length < source->fileSize)
        return "not the whole file";
    return nullptr;
}

void volumeCopyContent(cCloudHandler& h, TaskCommand& cmd) {
    auto* from = reinterpret_cast<cBuffer*>(cmd.arg1);
    auto* to = reinterpret_cast<cBuffer*>(cmd.arg2);
    auto* range = reinterpret_cast<ContentCopy*>(cmd.arg3);
    CloudNode* source = handleNode(h, from);
    CloudNode* target = handleNode(h, to);
    cmd.result = DOSFALSE;
    if (source == nullptr || target == nullptr) {
        cmd.error = handleError(h, source == nullptr ? cmd.arg1 : cmd.arg2);
        return;
    }
    if (range == nullptr) {
        cmd.error = ERROR_REQUIRED_ARG_MISSING;
        return;
    }
    if (const char* why = whyNoDriveCopy(source, from, target, to, *range)) {
        Log(LogLevel::Debug, "copy of '%s' to '%s' by reading and writing: %s",
            source->title.c_str(), target->title.c_str(), why);
        cmd.error = ERROR_NOT_IMPLEMENTED;
        return;
    }
    CloudNode made;
    made.title = target->title;
    made.driveTitle = target->driveTitle;
    made.parentId = target->parentId;
    made.executable = target->executable;
    if (!h.copyFile(source, &made)) {
        if (h.failure == CloudFailure::Interrupted) {
            cmd.error = ERROR_BREAK;
            return;
        }
        h.logLine("the drive did not copy '" + std::string(source->title.c_str()) + "' to '" +
                  target->title.c_str() + "'; it is copied by reading and writing");
        cmd.error = ERROR_NOT_IMPLEMENTED;
        return;
    }
    cString replaced = target->id;
    becomeCopy(h, target, made);
    if (!replaced.empty()) trashReplaced(h, replaced, target->title);
    range->length = target->fileSize;
    cmd.error = 0;
    cmd.result = DOSTRUE;
}
