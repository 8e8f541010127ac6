#pragma once
// Folder creation, deletion (to the cloud's trash) and rename or move. Each
// changes the cloud with one request and the cache at once. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Moves node to the trash and out of the cache. error: 216 for a folder with
// entries, 202 while locks or open files are on it, 205 when the request fails
// or the node is the root.
bool deleteNode(cCloudHandler& h, CloudNode* node, int32_t& error);

void volumeCreateDir(cCloudHandler& h, TaskCommand& cmd);
void volumeDelete(cCloudHandler& h, TaskCommand& cmd);
void volumeRename(cCloudHandler& h, TaskCommand& cmd);
