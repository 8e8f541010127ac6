#pragma once
// File handles: opening, closing, writing and committing, and the conversions
// between locks and open files. A handle opened for output or update (or on a
// new file) is a writer: it reads and writes anywhere, and what it writes is
// pending content (volume/pending_content.h) until a flush or its close commits
// it. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Destroys handle and takes it out of node's handles; true when it was there.
bool removeHandle(CloudNode* node, cBuffer* handle);
// The node an open file is on (the node of its lock); none for no handle.
CloudNode* handleNode(cCloudHandler& h, cBuffer* handle);

// ACTION_FINDINPUT opens for reading; ACTION_FINDOUTPUT opens a file for
// writing, made new or emptied; ACTION_FINDUPDATE opens one for reading and
// writing as it stands, made new when missing.
void volumeOpen(cCloudHandler& h, TaskCommand& cmd);
// Commits what a writer changed; DOSFALSE with the error when that fails (the
// handle is closed either way).
void volumeClose(cCloudHandler& h, TaskCommand& cmd);
// Commits the content of the handle in arg1 (of every open file when 0); the
// handles stay open.
void volumeFlush(cCloudHandler& h, TaskCommand& cmd);
void volumeWrite(cCloudHandler& h, TaskCommand& cmd);
void volumeCopyDirFh(cCloudHandler& h, TaskCommand& cmd);
void volumeFhFromLock(cCloudHandler& h, TaskCommand& cmd);
void volumeParentFh(cCloudHandler& h, TaskCommand& cmd);
