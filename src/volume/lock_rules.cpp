#include "volume/lock_rules.h"

FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access) {
    if (node == nullptr) return nullptr;
    if (access == EXCLUSIVE_LOCK && node->locks.count() > 0 &&
        node->locks[node->locks.count() - 1]->fl_Access == EXCLUSIVE_LOCK)
        return nullptr;
    FileLock* lock = NewDosRecord<FileLock>();
    if (lock == nullptr) return nullptr;
    lock->fl_Link = 0;
    lock->fl_Key = reinterpret_cast<intptr_t>(node);
    lock->fl_Access = access;
    lock->fl_Task = h.volumePort;
    lock->fl_Volume = h.volumeEntry;
    if (!node->locks.add(lock)) {
        FreeDosRecord(lock);
        return nullptr;
    }
    h.lockCount++;
    return lock;
}

bool releaseLock(cCloudHandler& h, CloudNode* node, FileLock* lock) {
    int32_t index = node->locks.indexOf(lock);
    if (index < 0) return false;
    node->locks.removeAt(static_cast<uint32_t>(index));
    FreeDosRecord(lock);
    h.lockCount--;
    return true;
}

void releaseAllLocks(cCloudHandler& h, CloudNode* node) {
    while (node->locks.count() > 0) releaseLock(h, node, node->locks[node->locks.count() - 1]);
}

CloudNode* nodeOfLock(cCloudHandler& h, intptr_t lock) {
    if (lock == 0) return nullptr;
    auto* node = reinterpret_cast<CloudNode*>(reinterpret_cast<FileLock*>(lock)->fl_Key);
    return node != nullptr && h.isLiveNode(node) ? node : nullptr;
}

Resolution resolveFromLock(cCloudHandler& h, intptr_t lock, const char* path) {
    CloudNode* base = nodeOfLock(h, lock);
    if (lock != 0 && base == nullptr) {
        Resolution refused;
        refused.reached = &h.rootNode;
        refused.error = ERROR_INVALID_LOCK;
        return refused;
    }
    return resolvePath(h, path, base);
}

void replyWithNewLock(cCloudHandler& h, TaskCommand& cmd, CloudNode* node, LONG access) {
    FileLock* lock = newLock(h, node, access);
    if (lock == nullptr) cmd.error = ERROR_OBJECT_IN_USE;
    cmd.result = reinterpret_cast<intptr_t>(lock);
}
