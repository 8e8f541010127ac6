#include "volume/locks.h"

#include "base/utf8.h"
#include "platform/bcpl_strings.h"
#include "support/dates.h"
#include "volume/examine_data.h"
#include "volume/failure_codes.h"
#include "volume/file_handles.h"
#include "volume/file_modes.h"
#include "volume/item_rights.h"
#include "volume/lock_rules.h"
#include "volume/pending_content.h"
#include "volume/trash_folder.h"

#include <algorithm>
#include <cstring>
#include <memory>

CloudNode* createLocalNode(cCloudHandler& h, intptr_t lock, const char* path, LONG access,
                           int32_t& error) {
    cString title = lastComponent(h, path);
    if (title.empty() || (h.utf8Names && !isWellFormedUtf8(title.c_str()))) {
        // "dir/" or "Volume:" names no new object: nothing may be titled ''.
        error = ERROR_INVALID_COMPONENT_NAME;
        return nullptr;
    }
    Resolution found = resolveFromLock(h, lock, path);
    error = found.error;
    if (error != 0 && error != ERROR_OBJECT_NOT_FOUND) return nullptr;
    if (found.node != nullptr) {
        error = ERROR_OBJECT_EXISTS;
        return nullptr;
    }
    // Only the last name may be new, and only inside a folder that exists.
    CloudNode* folder = folderForNewName(h, found);
    if (folder == nullptr) return nullptr; // error stays ERROR_OBJECT_NOT_FOUND
    if (inTrash(h, folder)) {
        error = ERROR_WRITE_PROTECTED; // nothing is made in the trash
        return nullptr;
    }
    // Nor in the volume's own folders, nor where the account may not add.
    if ((error = refusalOf(h, folder, ItemChange::AddChild)) != 0) return nullptr;
    error = 0;
    auto node = std::make_unique<CloudNode>();
    h.localToUtf8(title, node->driveTitle);
    node->title = cutLocalName(h, title);
    // Found under its name from now on, before it exists on the drive.
    h.nameKey(node->title, node->lowerTitle);
    node->parentId = folder->id;
    FileLock* first = newLock(h, node.get(), access);
    if (first == nullptr) {
        error = ERROR_NO_FREE_STORE;
        return nullptr;
    }
    if (!h.appendNode(node.get())) {
        releaseLock(h, node.get(), first);
        error = ERROR_NO_FREE_STORE;
        return nullptr;
    }
    return node.release();
}

// The size a FileInfoBlock shows for a document before its first export in this
// session (128 MiB, so that a reader that trusts it reads the whole export).
constexpr LONG kUnexportedDocumentSize = 134217728;

void fillFileInfo(cCloudHandler& h, CloudNode* node, FileInfoBlock* fib) {
    LONG type = node == &h.rootNode ? ST_ROOT : node->isFolder ? ST_USERDIR : ST_FILE;
    fib->fib_DirEntryType = type;
    fib->fib_EntryType = type;
    // A title longer than the block holds is cut to fit.
    StoreBcplString(fib->fib_FileName, sizeof fib->fib_FileName, node->title.c_str());
    StoreBcplString(fib->fib_Comment, sizeof fib->fib_Comment, "");
    fib->fib_Protection = static_cast<LONG>(protectionOf(h, node));
    fib->fib_NumBlocks = 1;
    // Pending content counts even when fileSize is still 0. The field is 32 bits wide, so a 3 GiB
    // file shows 2147483647.
    if (node->fileSize != 0 || node->pending)
        fib->fib_Size = static_cast<LONG>(std::min<int64_t>(contentLength(node), INT32_MAX));
    else if (node->exportLinks.count() > 0)
        fib->fib_Size = node->exportSize >= 0
                            ? static_cast<LONG>(std::min<int64_t>(node->exportSize, INT32_MAX))
                            : kUnexportedDocumentSize;
    else
        fib->fib_Size = 0;
    // A date shorter than "YYYY-MM-DDTHH:MM:SS" (19 characters) is not parsed, and fib_Date keeps
    // what the caller's block held.
    if (node->modifiedDate.size() >= 19) parseDate(node->modifiedDate.c_str(), &fib->fib_Date);
}

void volumeLocate(cCloudHandler& h, TaskCommand& cmd) {
    size_t length = std::strlen(cmd.text);
    CloudNode* node;
    // A name that ends in ':' means the root whatever the lock. With UTF-8 names a ':' is an
    // ordinary character, so the rule is off.
    bool volumeOnly = length > 0 && cmd.text[length - 1] == ':' && !h.utf8Names;
    // The lock plays no part in finding the root, but a bad one is still refused.
    if (volumeOnly && cmd.arg1 != 0 && lockTarget(h, cmd.arg1).node == nullptr) {
        cmd.error = lockTarget(h, cmd.arg1).error;
        return;
    }
    if ((length == 0 && cmd.arg1 == 0) || volumeOnly) {
        node = &h.rootNode;
        // The answer is also false while the listing is still running. ensureListed has then set
        // h.waitKey, under which the command is parked.
        if (!ensureListed(h, node)) {
            cmd.error = dosErrorFor(h.failure, CloudUse::Reading);
            return;
        }
    } else {
        // An empty name with a lock resolves to the lock's own node, so the caller gets a second
        // lock on the same object.
        Resolution found = resolveFromLock(h, cmd.arg1, cmd.text);
        if (found.node == nullptr) {
            cmd.error = found.error;
            return;
        }
        node = found.node;
    }
    replyWithNewLock(h, cmd, node, static_cast<LONG>(cmd.arg2));
}

void volumeFreeLock(cCloudHandler& h, TaskCommand& cmd) {
    LockTarget target = lockTarget(h, cmd.arg1);
    if (target.node == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = target.error;
        return;
    }
    // A zero lock gives the root but no record, so there is nothing to release and the answer is
    // still success.
    if (target.lock != nullptr) releaseLock(h, target.node, target.lock);
    cmd.result = DOSTRUE;
}

void volumeCopyDir(cCloudHandler& h, TaskCommand& cmd) {
    // A zero lock stands for the root; so does its copy.
    if (cmd.arg1 == 0) return;
    LockTarget target = lockTarget(h, cmd.arg1);
    if (target.node == nullptr) {
        cmd.error = target.error;
        return;
    }
    // The copy is shared whatever the source is. Copying an exclusive lock is therefore refused
    // with ERROR_OBJECT_IN_USE, because the source itself stands on the node.
    replyWithNewLock(h, cmd, target.node, SHARED_LOCK);
}

void volumeParent(cCloudHandler& h, TaskCommand& cmd) {
    LockTarget target = lockTarget(h, cmd.arg1);
    if (target.node == nullptr) {
        cmd.error = target.error;
        return;
    }
    // The root has no parent: result and error both stay 0, which tells the caller that the top is
    // reached and nothing failed.
    if (target.node == &h.rootNode) return;
    volumeParentOfNode(h, target.node, cmd);
}

void volumeParentOfNode(cCloudHandler& h, CloudNode* node, TaskCommand& cmd) {
    CloudNode* folder = parentOf(h, node);
    if (folder == nullptr) {
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    replyWithNewLock(h, cmd, folder, SHARED_LOCK);
}

void volumeSameLock(cCloudHandler& h, TaskCommand& cmd) {
    LockTarget a = lockTarget(h, cmd.arg1);
    LockTarget b = lockTarget(h, cmd.arg2);
    if (a.node == nullptr || b.node == nullptr) {
        cmd.error = a.node == nullptr ? a.error : b.error;
        return;
    }
    // Nodes are compared, not lock addresses, so two locks on one file are the same, and so are a
    // zero lock and a lock on the root.
    cmd.result = a.node == b.node ? DOSTRUE : DOSFALSE;
}

void volumeExamine(cCloudHandler& h, TaskCommand& cmd) {
    auto* fib = reinterpret_cast<FileInfoBlock*>(cmd.arg2);
    if (fib == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = ERROR_NO_MORE_ENTRIES;
        return;
    }
    if (cmd.arg3 != ACTION_EXAMINE_NEXT) {
        // Examine object; a zero lock is the root.
        Resolution found = resolveFromLock(h, cmd.arg1, "");
        CloudNode* node = found.node;
        if (node == nullptr) {
            cmd.result = DOSFALSE;
            bool badLock =
                found.error == ERROR_INVALID_LOCK || found.error == ERROR_OBJECT_WRONG_TYPE;
            cmd.error = badLock ? found.error : ERROR_NO_MORE_ENTRIES;
            return;
        }
        fillFileInfo(h, node, fib);
        fib->fib_DiskKey =
            node->isFolder ? startCursor(h, fib, node) : moveCursor(h, fib, nextSibling(h, node));
        cmd.result = DOSTRUE;
        return;
    }
    // Examine next: the cursor is followed only when this volume prepared it for
    // this block and its node is still in the cache.
    CloudNode* node = nullptr;
    int32_t error = 0;
    if (!followCursor(h, fib, fib->fib_DiskKey, node, error) || node == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = node == nullptr && error == 0 ? ERROR_NO_MORE_ENTRIES : error;
        return;
    }
    fillFileInfo(h, node, fib);
    fib->fib_DiskKey = moveCursor(h, fib, nextSibling(h, node));
    cmd.result = DOSTRUE;
}

void volumeExamineFh(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1));
    auto* fib = reinterpret_cast<FileInfoBlock*>(cmd.arg2);
    if (node == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    // Without a block the call only confirms that the handle is good.
    if (fib != nullptr) fillFileInfo(h, node, fib);
    cmd.result = DOSTRUE;
}

// The counts of InfoData are LONGs: a drive too large for them in blocks of
// h.blockSize is told in larger blocks (doubling, at most 1 GiB), so that its
// size stays right instead of wrapping; beyond that the counts stop at the
// largest LONG.
void volumeInfo(cCloudHandler& h, TaskCommand& cmd) {
    auto* info = reinterpret_cast<InfoData*>(cmd.arg2);
    if (info == nullptr) return;
    constexpr int64_t kMostBlocks = 0x7FFFFFFF;
    int64_t bytesPerBlock = h.blockSize;
    while (bytesPerBlock < (int64_t{1} << 30) &&
           std::max(h.quotaTotal, h.quotaUsed) / bytesPerBlock > kMostBlocks)
        bytesPerBlock *= 2;
    auto blocks = [&](int64_t bytes) {
        return static_cast<LONG>(std::clamp<int64_t>(bytes / bytesPerBlock, 0, kMostBlocks));
    };
    info->id_NumSoftErrors = 0;
    info->id_UnitNumber = 0;
    info->id_DiskState = ID_VALIDATED;
    info->id_NumBlocks = blocks(h.quotaTotal);
    info->id_NumBlocksUsed = blocks(h.quotaUsed);
    info->id_BytesPerBlock = static_cast<LONG>(bytesPerBlock);
    info->id_DiskType = ID_DOS_DISK;
    info->id_InUse = h.lockCount > 1 ? DOSTRUE : 0;
}
