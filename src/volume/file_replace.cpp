#include "volume/file_replace.h"

#include "backend/upload_queue.h"
#include "support/dates.h"
#include "support/spool_file.h"
#include "volume/directory_changes.h"
#include "volume/failure_codes.h"
#include "volume/folder_names.h"
#include "volume/lock_rules.h"
#include "volume/node_tree.h"
#include "volume/pending_content.h"
#include "volume/trash_folder.h"
#include "volume/write_back.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {
bool busy(const CloudNode* node) {
    return node->handles.count() > 0 || node->locks.count() > 0;
}

// The source's content leaves it: the queued data (its entry withdrawn; an
// upload of a new file that runs makes a file deleted for good once it ends) or, once
// uploaded, the stored content fetched back. Returns 0 or the DOS error.
int32_t takeContent(cCloudHandler& h, CloudNode* source, std::unique_ptr<PendingContent>& content) {
    if (!source->pending) {
        int32_t error = preparePending(h, source, source->fileSize);
        if (error != 0) return error;
    }
    content = std::move(source->pending);
    if (content->queueKey != 0) {
        std::string made;
        h.uploads->cancel(content->queueKey, &made);
        if (!made.empty()) h.withdrawnIds.insert(made);
        h.queuedNodes.erase(content->queueKey);
        content->queueKey = 0;
    }
    content->changed = true;
    return 0;
}

// Gives content to target, dated date, and queues it (write-back) or uploads it now. A
// queue entry of the target's own content is taken over (so an upload of the
// old content that still runs is followed by one of the new): the new data
// replaces the entry's data file in one rename, and the old content goes only
// then; when the rename fails, the target keeps its own content and entry.
int32_t giveContent(cCloudHandler& h, CloudNode* target, std::unique_ptr<PendingContent> content,
                    const cString& date) {
    // The content replaces the target's version as this volume saw it.
    if (target->pending) {
        content->baseEtag = target->pending->baseEtag;
        content->baseMd5 = target->pending->baseMd5;
        content->baseDate = target->pending->baseDate;
        content->baseSize = target->pending->baseSize;
    } else {
        takeBase(*content, target);
    }
    // Only now, after the version replaced is noted with its own date: the
    // same bytes with another date go as a change of the date.
    target->modifiedDate = date;
    content->besideId = "";
    uint64_t key = target->pending ? target->pending->queueKey : 0;
    if (key != 0) {
        errno = 0;
        if (!content->spool->moveTo(h.uploads->journal().dataPath(key)))
            return writeFailureError(h, errno != 0 ? errno : EIO);
        content->spool->keep();
        content->queueKey = key;
        h.queuedNodes[key] = target;
        // The old content's spool file is kept as queued data is: its
        // closing leaves the path, which holds the new data now, alone.
    } else if (target->pending) {
        target->pending->spool->discard();
    }
    target->pending = std::move(content);
    if (writeBackOn(h)) return queueNode(h, target);
    int32_t error = commitNode(h, target);
    // Not uploaded: the target stays as the drive holds it; the source's
    // content is still on the drive under the source's name.
    if (error != 0) target->pending->spool->discard();
    target->pending.reset();
    return error;
}
} // namespace

bool takesContentOf(cCloudHandler& h, CloudNode* target, CloudNode* source) {
    if (source->isFolder || target->isFolder || target->id.empty() || isDocument(target))
        return false;
    if (busy(source) || busy(target) || inTrash(h, source) || inTrash(h, target)) return false;
    // A scratch file (an editor's backup copy made just now) renamed over by
    // an older file keeps nothing: the older file keeps its id and history.
    if (isScratch(h, target) && !isScratch(h, source)) return false;
    // Its bytes are still in the cache folder (pending or queued), or it is a
    // file made here and sent within write_back_delay of its close (fsynced,
    // or without write-back): an older file renamed over another is a plain
    // rename, as an editor renaming the file to its kept backup makes.
    if (source->pending != nullptr) return true;
    return source->madeHere && source->writtenHere && !source->id.empty() &&
           source->closedAt >= 0 && h.clock() - source->closedAt < h.scratchSeconds;
}

bool replaceContent(cCloudHandler& h, CloudNode* target, CloudNode* source, int32_t& error) {
    std::unique_ptr<PendingContent> content;
    error = takeContent(h, source, content);
    if (error != 0) return false;
    // The target shows the date of the content it takes, and the upload that
    // queueing orders (or the commit, without write-back) keeps that date on
    // the drive; so goes the source's execute bit. rsync -a sets both on its
    // temporary file before it renames that over the final name.
    cString oldDate = target->modifiedDate;
    bool oldExecutable = target->executable;
    const PendingContent* given = content.get();
    content->modifiedDate = source->modifiedDate;
    content->setMode = content->setMode || source->executable != target->executable;
    target->executable = source->executable;
    error = giveContent(h, target, std::move(content), source->modifiedDate);
    if (error != 0) {
        if (target->pending.get() != given) {
            target->modifiedDate = oldDate;
            target->executable = oldExecutable;
        }
        return false;
    }
    h.changedDuringRead.insert(target->id.c_str());
    if (source->id.empty()) {
        h.detachNode(source);
        destroyNode(h, source);
    } else if (!deleteNode(h, source, error)) {
        h.logLine("'" + std::string(target->title.c_str()) + "' took the content of '" +
                  source->title.c_str() + "', whose name could not be removed");
        return false;
    }
    return true;
}

void noteMovedAway(cCloudHandler& h, CloudNode* node) {
    if (node->isFolder || node->id.empty()) return;
    node->movedFrom = node->lowerTitle;
    node->movedFromParent = node->parentId;
    node->movedAt = h.clock();
    double now = node->movedAt;
    auto& list = h.movedAway;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](CloudNode* n) {
                                  return n == node || !h.isLiveNode(n) || n->movedAt < 0 ||
                                         now - n->movedAt >= h.scratchSeconds;
                              }),
               list.end());
    list.push_back(node);
}

namespace {
// The backup's copy, a new file made here: its content is the backup's
// content as the volume shows it. Content still waiting here is copied into
// the copy's own spool file (queued below, as a new file's); content the drive
// holds is copied by the drive. False when neither can be done.
bool copyBackup(cCloudHandler& h, CloudNode* backup, CloudNode* copy) {
    if (!backup->pending) {
        if (!h.copyFile(backup, copy) || copy->id.empty()) return false;
        // The drive dates its copy now; the backup's bytes keep their date.
        if (!sameInstant(copy->modifiedDate.c_str(), backup->modifiedDate.c_str()) &&
            !h.setModifiedDate(copy, backup->modifiedDate))
            h.logLine("'" + std::string(copy->title.c_str()) +
                      "' (the backup) keeps the date of its copy, not of its bytes");
        return true;
    }
    if (preparePending(h, copy, 0) != 0) return false;
    std::vector<uint8_t> piece(1 << 20);
    int64_t length = contentLength(backup);
    for (int64_t offset = 0; offset < length;) {
        int64_t got = readPending(backup, offset, piece.data(), static_cast<int32_t>(piece.size()));
        if (got <= 0 ||
            !copy->pending->spool->writeAt(offset, piece.data(), static_cast<size_t>(got)))
            return false;
        offset += got;
    }
    copy->pending->changed = true;
    copy->modifiedDate = backup->modifiedDate;
    return true;
}
} // namespace

void keepBackupAside(cCloudHandler& h, CloudNode* made) {
    if (!writeBackOn(h) || !made->madeHere || busy(made)) return;
    CloudNode* backup = nullptr;
    for (CloudNode* n : h.movedAway)
        if (n != made && h.isLiveNode(n) && successorOf(h, n) == made) backup = n;
    if (backup == nullptr) return;
    // The backup's bytes stay under its name as the drive's own copy; the
    // stored file then takes the new content and its name back.
    auto copy = std::make_unique<CloudNode>();
    copy->title = backup->title;
    copy->lowerTitle = backup->lowerTitle;
    copy->driveTitle = backup->driveTitle;
    copy->parentId = backup->parentId;
    copy->executable = backup->executable;
    if (!copyBackup(h, backup, copy.get())) return;
    int32_t error = 0;
    if (!takeBackName(h, backup, made, error)) {
        // The names stay as they were; the copy goes again.
        if (!copy->id.empty() && !h.deleteEntry(copy.get()))
            h.logLine("'" + std::string(copy->title.c_str()) + "' is on the drive twice (" +
                      copy->id.c_str() + ")");
        return;
    }
    copy->madeHere = true;
    copy->closedAt = h.clock();
    if (!h.appendNode(copy.get())) return;
    CloudNode* kept = copy.release();
    if (kept->pending && queueNode(h, kept) != 0)
        h.logLine("'" + std::string(kept->title.c_str()) + "' (the backup) could not be queued");
}

CloudNode* successorOf(cCloudHandler& h, CloudNode* backup) {
    if (backup->movedAt < 0 || h.clock() - backup->movedAt >= h.scratchSeconds) return nullptr;
    CloudNode* successor = findChild(h, backup->movedFromParent, backup->movedFrom);
    if (successor == nullptr || successor == backup || !successor->madeHere) return nullptr;
    return takesContentOf(h, backup, successor) ? successor : nullptr;
}

bool takeBackName(cCloudHandler& h, CloudNode* backup, CloudNode* successor, int32_t& error) {
    h.beside.stayHere(); // the content is replaced before the rename: no run again
    cString title = successor->title, lower = successor->lowerTitle;
    cString parent = successor->parentId, driveTitle = successor->driveTitle;
    if (driveTitle.empty()) h.localToUtf8(title, driveTitle);
    if (!replaceContent(h, backup, successor, error)) return false;
    cString oldTitle = backup->driveTitle, oldParent = backup->parentId;
    uint32_t changes = kUpdateTitle;
    if (!parent.sameText(backup->parentId)) changes |= kUpdateParent;
    backup->driveTitle = driveTitle;
    backup->parentId = parent;
    if (!updateAroundUploads(h, backup, changes)) {
        // The content is the successor's; the drive keeps the backup's name.
        backup->driveTitle = oldTitle;
        backup->parentId = oldParent;
        h.logLine("'" + std::string(title.c_str()) + "' is on the drive as '" +
                  backup->title.c_str() + "': its name could not be given back");
        error = dosErrorFor(h.failure, CloudUse::Changing);
        return false;
    }
    backup->title = title;
    backup->lowerTitle = lower;
    backup->movedAt = -1;
    h.reindexNode(backup);
    return true;
}

void volumeReplace(cCloudHandler& h, TaskCommand& cmd) {
    Resolution from = resolveFromLock(h, cmd.arg1, cmd.text);
    Resolution to = resolveFromLock(h, cmd.arg3, reinterpret_cast<const char*>(cmd.arg2));
    CloudNode* source = from.node;
    CloudNode* target = to.node;
    if (source == nullptr) {
        cmd.error = from.error;
        return;
    }
    int32_t error = 0;
    if (target == nullptr || target == source) {
        volumeRename(h, cmd);
        return;
    }
    if (!takesContentOf(h, target, source)) {
        if (!deleteNode(h, target, error))
            cmd.error = error;
        else
            volumeRename(h, cmd);
        return;
    }
    if (!replaceContent(h, target, source, error)) {
        cmd.error = error;
        return;
    }
    cmd.result = DOSTRUE;
}
