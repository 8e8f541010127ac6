#include "volume/locks.h"

#include "backend/buffer.h"
#include "handler/handler_process.h"
#include "platform/bcpl_strings.h"
#include "platform/exec_memory.h"
#include "support/dates.h"
#include "volume/node_tree.h"

#include <cstring>
#include <memory>
#include <new>

FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access) {
    if (node == nullptr) return nullptr;
    if (access == EXCLUSIVE_LOCK && node->locks.count() > 0 &&
        node->locks[node->locks.count() - 1]->fl_Access == EXCLUSIVE_LOCK)
        return nullptr;
    void* block = AllocVec(sizeof(FileLock), MEMF_PUBLIC | MEMF_CLEAR);
    if (block == nullptr) return nullptr;
    auto* lock = new (block) FileLock();
    lock->fl_Link = 0;
    lock->fl_Key = reinterpret_cast<intptr_t>(node);
    lock->fl_Access = access;
    lock->fl_Task = handlerPort;
    lock->fl_Volume = volumeEntry;
    if (!node->locks.add(lock)) {
        FreeLockRecord(lock);
        return nullptr;
    }
    h.lockCount++;
    return lock;
}

bool removeLock(CloudNode* node, FileLock* lock) {
    int32_t index = node->locks.indexOf(lock);
    if (index < 0) return false;
    node->locks.removeAt(static_cast<uint32_t>(index));
    FreeLockRecord(lock);
    return true;
}

CloudNode* lockNode(cCloudHandler& h, intptr_t lockAddress) {
    if (lockAddress == 0) return &h.rootNode;
    return reinterpret_cast<CloudNode*>(reinterpret_cast<FileLock*>(lockAddress)->fl_Key);
}

CloudNode* createLocalNode(cCloudHandler& h, const char* path, CloudNode* base, int32_t& error) {
    CloudNode* reached = nullptr;
    CloudNode* found = resolvePath(h, path, base, error, reached);
    if (error != 0 && error != ERROR_OBJECT_NOT_FOUND) return nullptr;
    if (found != nullptr) {
        error = ERROR_OBJECT_EXISTS;
        return nullptr;
    }
    error = 0;
    auto node = std::make_unique<CloudNode>();
    node->title = lastComponent(path);
    node->parentId = reached->id;
    if (newLock(h, node.get(), EXCLUSIVE_LOCK) == nullptr) {
        error = ERROR_NO_FREE_STORE;
        return nullptr;
    }
    if (!h.appendNode(node.get())) {
        h.lockCount--;
        error = ERROR_NO_FREE_STORE;
        return nullptr;
    }
    return node.release();
}

// The size shown for a document that exists only in the service's own formats
// (128 MiB): its real size is known only once it is exported.
constexpr LONG kUnexportedDocumentSize = 134217728;

void fillFileInfo(cCloudHandler& h, CloudNode* node, FileInfoBlock* fib) {
    LONG type = node == &h.rootNode ? ST_ROOT : node->isFolder ? ST_USERDIR : ST_FILE;
    fib->fib_DirEntryType = type;
    fib->fib_EntryType = type;
    // A title longer than the block holds is cut to fit.
    StoreBcplString(fib->fib_FileName, sizeof fib->fib_FileName, node->title.c_str());
    StoreBcplString(fib->fib_Comment, sizeof fib->fib_Comment, "");
    fib->fib_Protection = 0;
    fib->fib_NumBlocks = 1;
    if (node->fileSize != 0)
        fib->fib_Size = node->fileSize > INT32_MAX ? INT32_MAX : static_cast<LONG>(node->fileSize);
    else
        fib->fib_Size = node->exportLinks.count() > 0 ? kUnexportedDocumentSize : 0;
    if (node->modifiedDate.size() >= 19) parseDate(node->modifiedDate.c_str(), &fib->fib_Date);
}

void volumeLocate(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* start = cmd.arg1 != 0 ? lockNode(h, cmd.arg1) : nullptr;
    size_t length = std::strlen(cmd.text);
    CloudNode* node;
    if ((length == 0 && cmd.arg1 == 0) || (length > 0 && cmd.text[length - 1] == ':')) {
        node = &h.rootNode;
        if (!ensureListed(h, node)) {
            cmd.error = ERROR_DISK_NOT_VALIDATED;
            return;
        }
    } else {
        int32_t error = 0;
        CloudNode* reached = nullptr;
        node = resolvePath(h, cmd.text, start, error, reached);
        if (node == nullptr) {
            cmd.error = error;
            return;
        }
    }
    FileLock* lock = newLock(h, node, static_cast<LONG>(cmd.arg2));
    if (lock == nullptr) cmd.error = ERROR_OBJECT_IN_USE;
    cmd.result = reinterpret_cast<intptr_t>(lock);
}

void volumeFreeLock(cCloudHandler& h, TaskCommand& cmd) {
    if (cmd.arg1 == 0) return;
    auto* lock = reinterpret_cast<FileLock*>(cmd.arg1);
    auto* node = reinterpret_cast<CloudNode*>(lock->fl_Key);
    if (node != nullptr && removeLock(node, lock)) h.lockCount--;
}

void volumeCopyDir(cCloudHandler& h, TaskCommand& cmd) {
    if (cmd.arg1 == 0) return;
    auto* node = reinterpret_cast<CloudNode*>(reinterpret_cast<FileLock*>(cmd.arg1)->fl_Key);
    if (node == nullptr) return;
    FileLock* lock = newLock(h, node, SHARED_LOCK);
    if (lock == nullptr) cmd.error = ERROR_OBJECT_IN_USE;
    cmd.result = reinterpret_cast<intptr_t>(lock);
}

// The lock on node's folder for TCMD_PARENT and TCMD_PARENT_FH.
static void lockParent(cCloudHandler& h, CloudNode* node, TaskCommand& cmd) {
    CloudNode* folder = parentOf(h, node);
    if (folder == nullptr) {
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    FileLock* lock = newLock(h, folder, SHARED_LOCK);
    if (lock == nullptr) cmd.error = ERROR_OBJECT_IN_USE;
    cmd.result = reinterpret_cast<intptr_t>(lock);
}

void volumeParent(cCloudHandler& h, TaskCommand& cmd) {
    if (cmd.arg1 == 0) return;
    auto* node = reinterpret_cast<CloudNode*>(reinterpret_cast<FileLock*>(cmd.arg1)->fl_Key);
    if (node == nullptr || node == &h.rootNode) return;
    lockParent(h, node, cmd);
}

void volumeParentOfNode(cCloudHandler& h, CloudNode* node, TaskCommand& cmd) {
    lockParent(h, node, cmd);
}

void volumeSameLock(cCloudHandler&, TaskCommand& cmd) {
    if (cmd.arg1 == 0 || cmd.arg2 == 0) return;
    auto* a = reinterpret_cast<FileLock*>(cmd.arg1);
    auto* b = reinterpret_cast<FileLock*>(cmd.arg2);
    cmd.result = a->fl_Key == b->fl_Key ? DOSTRUE : DOSFALSE;
}

void volumeExamine(cCloudHandler& h, TaskCommand& cmd) {
    auto* fib = reinterpret_cast<FileInfoBlock*>(cmd.arg2);
    if (fib == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = ERROR_NO_MORE_ENTRIES;
        return;
    }
    if (cmd.arg1 != 0) {
        int32_t error = 0;
        CloudNode* reached = nullptr;
        CloudNode* node = resolvePath(h, "", lockNode(h, cmd.arg1), error, reached);
        if (node == nullptr) {
            cmd.result = DOSFALSE;
            cmd.error = ERROR_NO_MORE_ENTRIES;
            return;
        }
        CloudNode* cursor = node->isFolder ? firstChild(h, node) : nextSibling(h, node);
        fillFileInfo(h, node, fib);
        fib->fib_DiskKey = reinterpret_cast<intptr_t>(cursor);
        if (cursor != nullptr)
            h.cursors[fib] = cursor;
        else
            h.cursors.erase(fib);
        cmd.result = DOSTRUE;
        return;
    }
    // Examine next: the cursor is followed only when this volume prepared it for
    // this block and its node is still in the cache.
    auto* node = reinterpret_cast<CloudNode*>(fib->fib_DiskKey);
    auto it = h.cursors.find(fib);
    if (node == nullptr || it == h.cursors.end() || it->second != node || !h.isLiveNode(node)) {
        if (it != h.cursors.end()) h.cursors.erase(it);
        cmd.result = DOSFALSE;
        cmd.error = ERROR_NO_MORE_ENTRIES;
        return;
    }
    CloudNode* cursor = nextSibling(h, node);
    fillFileInfo(h, node, fib);
    fib->fib_DiskKey = reinterpret_cast<intptr_t>(cursor);
    if (cursor != nullptr)
        it->second = cursor;
    else
        h.cursors.erase(it);
    cmd.result = DOSTRUE;
}

void volumeExamineFh(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    auto* fib = reinterpret_cast<FileInfoBlock*>(cmd.arg2);
    if (handle != nullptr && handle->lock != nullptr && fib != nullptr)
        fillFileInfo(h, reinterpret_cast<CloudNode*>(handle->lock->fl_Key), fib);
    cmd.result = DOSTRUE;
}

void volumeInfo(cCloudHandler& h, TaskCommand& cmd) {
    auto* info = reinterpret_cast<InfoData*>(cmd.arg2);
    if (info == nullptr) return;
    info->id_NumSoftErrors = 0;
    info->id_UnitNumber = 0;
    info->id_DiskState = ID_VALIDATED;
    info->id_NumBlocks = static_cast<LONG>(static_cast<uint32_t>(h.quotaTotal / h.blockSize));
    info->id_NumBlocksUsed = static_cast<LONG>(static_cast<uint32_t>(h.quotaUsed / h.blockSize));
    info->id_BytesPerBlock = h.blockSize;
    info->id_DiskType = ID_DOS_DISK;
    info->id_InUse = h.lockCount > 1 ? DOSTRUE : 0;
}
