#pragma once
// Folder creation, deletion (to the cloud's trash) and rename or move. Each
// changes the cloud with one request and the cache at once. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// A scratch file: with write-back on, one made by this mount (opened new
// here) and closed by its last writer less than scratchSeconds
// (write_back_delay) ago. It is the window in which, without an fsync, its
// upload would not have started: a file removed then never reaches the drive,
// or, when a program had it uploaded early (a database's journal, an editor's
// swap file, both fsynced), is deleted for good. Anything else that is removed
// goes to the trash (without write-back, every close sent the file).
bool isScratch(const cCloudHandler& h, const CloudNode* node);

// Moves node to the trash (a scratch file: deletes it) and out of the cache. error: 216 for a
// folder with entries, 202 while locks or open files are on it, 205 when the request fails or the
// node is the root.
bool deleteNode(cCloudHandler& h, CloudNode* node, int32_t& error);

void volumeCreateDir(cCloudHandler& h, TaskCommand& cmd);
void volumeDelete(cCloudHandler& h, TaskCommand& cmd);
void volumeRename(cCloudHandler& h, TaskCommand& cmd);
