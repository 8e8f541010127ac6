#pragma once
// The rules every lock of the volume follows. A lock is a FileLock record on one
// node: listed in the node's locks (which own it), counted in the back-end's
// lockCount, registered in its liveLocks, naming the volume's port and entry,
// with the node's address as its key. Locks are made and released only here, so
// lockCount rises and falls in one place each. Task process only.
//
// Sharing, as AmigaOS defines it: an exclusive lock is granted only on a node
// that holds no other lock (an open file holds one too), and while it stands no
// other lock is granted. Shared locks stand side by side.
#include "backend/cloud_handler.h"
#include "volume/node_tree.h"
#include "volume/task_command.h"

// A new lock on node with access, listed last in the node's locks and held by
// DOS; none when node is none, when the sharing rules above refuse it, or when
// memory runs out.
FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access);
// True when node could take a lock of access now.
bool lockAllowed(const CloudNode* node, LONG access);
// Takes lock off node and frees it; false (nothing changes) when it is not on node.
bool releaseLock(cCloudHandler& h, CloudNode* node, FileLock* lock);
// Releases every lock on node.
void releaseAllLocks(cCloudHandler& h, CloudNode* node);
// Frees a lock record or an open-file record that left its node: it leaves the
// live records at once, and its memory stays allocated until 64 more of its
// kind followed it, so that a stale address is not soon handed out again.
void retireLock(cCloudHandler& h, FileLock* lock);
void retireHandle(cCloudHandler& h, cBuffer* handle);
// Stores and releases the cache entries of readers that closed
// (h.closedReaders), in the order they closed, until keep are left or until
// more() turns false (asked before each). The task process settles them
// between commands, when none waits (the one that closed last waits for the
// reply of the next command), and all of them before a command once more
// than kClosedReadersWaiting wait (and at its end). A new reader of the same
// content settles them at its first look at the cache (settleClosedReadersOf);
// nothing else depends on them.
constexpr size_t kClosedReadersWaiting = 16;
void settleClosedReaders(cCloudHandler& h, size_t keep = 0, const std::function<bool()>& more = {});
// Settles the closed readers of entry now, for a reader about to use it.
void settleClosedReadersOf(cCloudHandler& h, const CacheEntry* entry);
// Lets a read-ahead go without waiting for its transfer to end (it is told to
// stop and kept in h.endingReadAheads until it has); those that ended since
// go now. Task process only.
void retireReadAhead(cCloudHandler& h, std::unique_ptr<ReadAhead> readAhead);
// Records that the open file handle holds lock (none: DOS holds it again).
void setLockHolder(cCloudHandler& h, const FileLock* lock, const cBuffer* handle);

// What a lock address from a packet names.
struct LockTarget {
    CloudNode* node = nullptr; // the root for a zero lock
    FileLock* lock = nullptr;  // none for a zero lock
    int32_t error = 0;         // set when node is none
};
// Looks lock up before following it: a zero lock is the root; an address that
// is no live lock DOS holds (freed, another volume's, handed to an open file)
// is ERROR_INVALID_LOCK, an open file's address ERROR_OBJECT_WRONG_TYPE; a lock
// whose node is no longer in the cache ERROR_INVALID_LOCK.
LockTarget lockTarget(cCloudHandler& h, intptr_t lock);
// The node a lock is on, for a live lock that DOS holds; none for a zero lock
// and for any address lockTarget refuses.
CloudNode* nodeOfLock(cCloudHandler& h, intptr_t lock);
// Resolves path from the lock's node, or from the root for a zero lock. A lock
// lockTarget refuses resolves nothing (its error, reached the root).
Resolution resolveFromLock(cCloudHandler& h, intptr_t lock, const char* path);

// Answers cmd with a new lock on node (result: the lock's address) or, when none
// can be made, with ERROR_OBJECT_IN_USE.
void replyWithNewLock(cCloudHandler& h, TaskCommand& cmd, CloudNode* node, LONG access);
