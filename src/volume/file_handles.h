#pragma once
// File handles: opening, closing, seeking and writing, and the conversions
// between locks and open files. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Destroys handle and takes it out of node's handles; true when it was there.
bool removeHandle(CloudNode* node, cBuffer* handle);
// The node an open file is on (the node of its lock); none for no handle.
CloudNode* handleNode(cCloudHandler& h, cBuffer* handle);

void volumeOpen(cCloudHandler& h, TaskCommand& cmd);
void volumeClose(cCloudHandler& h, TaskCommand& cmd);
void volumeSeek(cCloudHandler& h, TaskCommand& cmd);
void volumeWrite(cCloudHandler& h, TaskCommand& cmd);
void volumeCopyDirFh(cCloudHandler& h, TaskCommand& cmd);
void volumeFhFromLock(cCloudHandler& h, TaskCommand& cmd);
void volumeParentFh(cCloudHandler& h, TaskCommand& cmd);
