/*
 * Grants, looks up and takes back the volume's locks, and lets the records of closed files go in
 * stages. newLock enters a record in the node's locks, in liveLocks and in lockCount, and
 * releaseLock undoes all three. lockTarget searches the live tables before it reads a record, so
 * an address found in neither is refused without being followed. Retired records wait in bounded
 * queues, while the cache entries of closed handles move to closedReaders, where the settle
 * functions store their bytes later.
 */
#include "volume/lock_rules.h"

#include "backend/background_download.h"
#include "backend/read_ahead.h"

#include <algorithm>

namespace {
// How many given-back records of each kind stay allocated (volume/lock_rules.h).
constexpr size_t kRetiredRecords = 64;
} // namespace

void retireLock(cCloudHandler& h, FileLock* lock) {
    h.liveLocks.erase(lock);
    // The record outlives its place on the node, so it must not keep the node's address.
    lock->fl_Key = 0;
    h.retiredLocks.emplace_back(lock);
    if (h.retiredLocks.size() > kRetiredRecords) h.retiredLocks.pop_front();
}

void retireReadAhead(cCloudHandler& h, std::unique_ptr<ReadAhead> readAhead) {
    std::vector<std::unique_ptr<ReadAhead>>& ending = h.endingReadAheads;
    // The sweep runs before the null test, so a handle closed without a read-ahead still clears
    // out those that have ended.
    ending.erase(std::remove_if(ending.begin(), ending.end(),
                                [](const std::unique_ptr<ReadAhead>& r) { return r->ended(); }),
                 ending.end());
    if (!readAhead) return;
    readAhead->stop();
    if (!readAhead->ended()) ending.push_back(std::move(readAhead));
}

void retireHandle(cCloudHandler& h, cBuffer* handle) {
    h.liveHandles.erase(handle);
    std::unique_ptr<cBuffer> owned(handle);
    retireReadAhead(h, std::move(owned->readAhead));
    if (owned->cached) {
        std::shared_ptr<BackgroundDownload> whole;
        // Only a download marked held is kept for storing into the cache entry; any other is
        // dropped by the reset below.
        if (owned->download && owned->download->held) whole = std::move(owned->download);
        h.closedReaders.push_back({std::move(owned->cached), std::move(whole)});
    }
    owned->download.reset(); // a download still running ends on its worker
    owned->clear();
    owned->lock = nullptr;
    h.retiredHandles.push_back(std::move(owned));
    if (h.retiredHandles.size() > kRetiredRecords) h.retiredHandles.pop_front();
}

void settleClosedReaders(cCloudHandler& h, size_t keep, const std::function<bool()>& more) {
    // With five waiting and keep at 1, the four oldest are settled. An empty more sets no limit.
    while (h.closedReaders.size() > keep && (!more || more())) {
        cCloudHandler::ClosedReader reader = std::move(h.closedReaders.front());
        h.closedReaders.pop_front();
        if (reader.whole)
            reader.entry->store(0, reader.whole->bytes.data(), reader.whole->bytes.size());
    }
}

void settleClosedReadersOf(cCloudHandler& h, const CacheEntry* entry) {
    // Several closed readers may share one entry, so the whole queue is searched; the others keep
    // their order.
    for (auto it = h.closedReaders.begin(); it != h.closedReaders.end();) {
        if (it->entry.get() != entry) {
            ++it;
            continue;
        }
        if (it->whole) it->entry->store(0, it->whole->bytes.data(), it->whole->bytes.size());
        it = h.closedReaders.erase(it);
    }
}

bool lockAllowed(const CloudNode* node, LONG access) {
    // Any access value other than EXCLUSIVE_LOCK is judged as a shared one.
    if (access == EXCLUSIVE_LOCK) return node->locks.count() == 0;
    for (const FileLock* lock : node->locks)
        if (lock->fl_Access == EXCLUSIVE_LOCK) return false;
    return true;
}

FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access) {
    if (node == nullptr || !lockAllowed(node, access)) return nullptr;
    FileLock* lock = NewDosRecord<FileLock>();
    if (lock == nullptr) return nullptr;
    lock->fl_Link = 0;
    lock->fl_Key = reinterpret_cast<intptr_t>(node);
    lock->fl_Access = access;
    lock->fl_Task = h.volumePort;
    lock->fl_Volume = h.volumeEntry;
    // Joining the node's list can fail, so it comes before the registration and the count, and a
    // failure has only the record to free.
    if (!node->locks.add(lock)) {
        FreeDosRecord(lock);
        return nullptr;
    }
    // A null holder means DOS holds the lock; once setLockHolder names a handle here, lockTarget
    // refuses the address.
    h.liveLocks[lock] = nullptr;
    h.lockCount++;
    return lock;
}

bool releaseLock(cCloudHandler& h, CloudNode* node, FileLock* lock) {
    int32_t index = node->locks.indexOf(lock);
    // A lock not on this node leaves before the count is touched, so a repeated release cannot
    // lower lockCount twice.
    if (index < 0) return false;
    node->locks.removeAt(static_cast<uint32_t>(index));
    retireLock(h, lock);
    h.lockCount--;
    return true;
}

void releaseAllLocks(cCloudHandler& h, CloudNode* node) {
    while (node->locks.count() > 0) releaseLock(h, node, node->locks[node->locks.count() - 1]);
}

void setLockHolder(cCloudHandler& h, const FileLock* lock, const cBuffer* handle) {
    // A lookup with find, since indexing would register an unknown address as a live lock.
    auto it = h.liveLocks.find(lock);
    if (it != h.liveLocks.end()) it->second = handle;
}

LockTarget lockTarget(cCloudHandler& h, intptr_t lock) {
    LockTarget out;
    if (lock == 0) {
        out.node = &h.rootNode;
        return out;
    }
    auto it = h.liveLocks.find(reinterpret_cast<const FileLock*>(lock));
    // A lock held by an open file is found here yet refused with ERROR_INVALID_LOCK;
    // ERROR_OBJECT_WRONG_TYPE is for the address of the open file itself.
    if (it == h.liveLocks.end() || it->second != nullptr) {
        bool handle = h.liveHandles.count(reinterpret_cast<const cBuffer*>(lock)) != 0;
        out.error = handle ? ERROR_OBJECT_WRONG_TYPE : ERROR_INVALID_LOCK;
        return out;
    }
    // Registered, so the record is ours and alive.
    auto* record = const_cast<FileLock*>(it->first);
    auto* node = reinterpret_cast<CloudNode*>(record->fl_Key);
    if (node == nullptr || !h.isLiveNode(node)) {
        out.error = ERROR_INVALID_LOCK;
        return out;
    }
    out.node = node;
    out.lock = record;
    return out;
}

CloudNode* nodeOfLock(cCloudHandler& h, intptr_t lock) {
    // lockTarget would give the root for a zero lock, so that case is answered first.
    return lock == 0 ? nullptr : lockTarget(h, lock).node;
}

Resolution resolveFromLock(cCloudHandler& h, intptr_t lock, const char* path) {
    LockTarget target = lockTarget(h, lock);
    if (target.node == nullptr) {
        Resolution refused;
        refused.reached = &h.rootNode;
        refused.error = target.error;
        return refused;
    }
    return resolvePath(h, path, target.node == &h.rootNode ? nullptr : target.node);
}

void replyWithNewLock(cCloudHandler& h, TaskCommand& cmd, CloudNode* node, LONG access) {
    FileLock* lock = newLock(h, node, access);
    // newLock does not tell why it failed, so running out of memory is reported as in use too.
    if (lock == nullptr) cmd.error = ERROR_OBJECT_IN_USE;
    cmd.result = reinterpret_cast<intptr_t>(lock);
}
