#pragma once
// The rules every lock of the volume follows. A lock is a FileLock record on one
// node: listed in the node's locks (which own it), counted in the back-end's
// lockCount, naming the volume's port and entry, with the node's address as its
// key. Locks are made and released only here, so lockCount rises and falls in one
// place each. Task process only.
#include "backend/cloud_handler.h"
#include "volume/node_tree.h"
#include "volume/task_command.h"

// A new lock on node with access, listed last in the node's locks; none when node
// is none, when an exclusive lock is asked for and the node's most recent lock is
// exclusive, or when memory runs out.
FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access);
// Takes lock off node and frees it; false (nothing changes) when it is not on node.
bool releaseLock(cCloudHandler& h, CloudNode* node, FileLock* lock);
// Releases every lock on node.
void releaseAllLocks(cCloudHandler& h, CloudNode* node);

// The node a lock is on, for a lock address this volume handed out; none for a
// zero lock, and for a lock whose node is no longer in the cache.
CloudNode* nodeOfLock(cCloudHandler& h, intptr_t lock);
// Resolves path from the lock's node, or from the root for a zero lock. A lock
// whose node is gone resolves nothing (ERROR_INVALID_LOCK, reached the root).
Resolution resolveFromLock(cCloudHandler& h, intptr_t lock, const char* path);

// Answers cmd with a new lock on node (result: the lock's address) or, when none
// can be made, with ERROR_OBJECT_IN_USE.
void replyWithNewLock(cCloudHandler& h, TaskCommand& cmd, CloudNode* node, LONG access);
