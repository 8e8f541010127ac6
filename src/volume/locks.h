#pragma once
// Locks, directory enumeration and volume information: the operations of the
// task process that deal in locks. Each command reads taskCommand-style fields
// from cmd and sets cmd.result and cmd.error (both 0 on entry). Task process only.
#include "backend/cloud_handler.h"
#include "handler/task_command.h"

// A lock on node with access, listed last in the node's locks and counted in
// lockCount; none when an exclusive lock is asked for and the node's most recent
// lock is exclusive, or when memory runs out.
FileLock* newLock(cCloudHandler& h, CloudNode* node, LONG access);
// Frees lock when it is on node; true when it was there.
bool removeLock(CloudNode* node, FileLock* lock);
// The node a lock is on (the root for a zero lock).
CloudNode* lockNode(cCloudHandler& h, intptr_t lockAddress);
// Makes a local node for an object about to be created at path, holding its
// first (exclusive) lock; none with error 203 when it exists or the resolution
// error (other than 205).
CloudNode* createLocalNode(cCloudHandler& h, const char* path, CloudNode* base, int32_t& error);
// Fills the FileInfoBlock from node (all but fib_DiskKey).
void fillFileInfo(cCloudHandler& h, CloudNode* node, FileInfoBlock* fib);

void volumeLocate(cCloudHandler& h, TaskCommand& cmd);
void volumeFreeLock(cCloudHandler& h, TaskCommand& cmd);
void volumeCopyDir(cCloudHandler& h, TaskCommand& cmd);
void volumeParent(cCloudHandler& h, TaskCommand& cmd);
// A shared lock on node's folder into cmd (205 when it is not cached, 202 when
// no lock can be made).
void volumeParentOfNode(cCloudHandler& h, CloudNode* node, TaskCommand& cmd);
void volumeSameLock(cCloudHandler& h, TaskCommand& cmd);
void volumeExamine(cCloudHandler& h, TaskCommand& cmd);
void volumeExamineFh(cCloudHandler& h, TaskCommand& cmd);
void volumeInfo(cCloudHandler& h, TaskCommand& cmd);
