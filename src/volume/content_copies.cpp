/*
 * Has the drive copy a whole stored file into a file being written here, when nothing but a full
 * copy is asked for. volumeCopyContent resolves both handles to nodes, asks whyNoDriveCopy for an
 * obstacle, lets the drive make the copy into a temporary node, and then has becomeCopy move the
 * result into the target. The target node changes only after the drive has answered with success,
 * so a caller told ERROR_NOT_IMPLEMENTED can still copy by reading and writing.
 */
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
    // The node has just taken the copy's id, so the index is renewed after the id is set and
    // before anything looks the node up by it.
    h.reindexNode(target);
    // A change read begun before the copy must not set the node back to what it was.
    h.changedDuringRead.insert(target->id.c_str());
    // Computed after the fields above are replaced: the open handle is pinned to the copy's
    // version, not to that of the emptied content.
    std::string version = contentVersion(target);
    for (cBuffer* handle : target->handles) {
        handle->pinnedVersion = version;
        handle->downloads = 0;
    }
}

} // namespace

const char* whyNoDriveCopy(const CloudNode* source, const cBuffer* from, const CloudNode* target,
                           const cBuffer* to, const ContentCopy& range) {
    // Checks run from the cheapest identity test to the range; the first obstacle found is the one
    // logged. Nothing is changed here.
    if (source == target) return "the same file";
    if (source->isFolder || source->id.empty() || source->departed) return "no stored file";
    if (source->exportLinks.count() > 0 || source->downloadUrl.empty()) return "a document";
    if (source->pending) return "the source has content not on the drive";
    // The drive copies what it stores now, so a reader pinned to an earlier version would get
    // other bytes than those it has been reading.
    if (from->stale || from->pinnedVersion != contentVersion(source))
        return "the source changed since it was opened";
    if (to->mode != HANDLE_WRITE || target->isFolder || target->departed)
        return "the target is not being written";
    // A copy made on the drive is a new file: a stored target would lose its
    // id, its sharing and its revisions. It is written in place instead.
    if (!target->id.empty()) return "the target is a stored file, which keeps its id";
    if (target->handles.count() != 1) return "the target is open more than once";
    const PendingContent* pending = target->pending.get();
    // A spool length of 0 alone is not enough: a queued upload or a date waiting for the commit
    // would be lost when becomeCopy drops the pending content.
    if (pending == nullptr || pending->queueKey != 0 || pending->spool->contentLength() != 0 ||
        !pending->modifiedDate.empty())
        return "the target holds content";
    // The length may exceed the file: for a source of 5000 bytes a range of 8192 passes and one of
    // 4096 does not. An empty source is left to the ordinary copy.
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
    h.readingPrograms.copied(TaskName(cmd.sender));
    // A separate node receives the drive's answer, so a failed copy leaves the target's fields as
    // they were.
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
    becomeCopy(h, target, made);
    // Reports the bytes really copied, which can be fewer than asked for: 5000 for the range of
    // 8192.
    range->length = target->fileSize;
    cmd.error = 0;
    cmd.result = DOSTRUE;
}
