#pragma once
// Locks, directory enumeration and volume information: the operations of the
// task process that deal in locks. Each operation reads its command's fields and
// sets cmd.result and cmd.error (both 0 on entry). Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Makes a local node for an object about to be created at path (resolved from
// lock, as resolveFromLock does), holding its first lock, of access. Its name is
// the path's last name cut to the longest local name (the drive gets the name
// whole), as a listing would show it. None with error
// ERROR_INVALID_COMPONENT_NAME when the path's last name is empty, 203 when the
// object exists, 205 when a folder on the way is missing or is a file, or the
// resolution's other error.
CloudNode* createLocalNode(cCloudHandler& h, intptr_t lock, const char* path, LONG access,
                           int32_t& error);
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
