#pragma once
// The protection bits of objects (ACTION_SET_PROTECT, and what examine shows).
// Of the bits, the drive keeps one: the execute bit of files, as the owner's
// execute bit of Linux (FIBF_EXECUTE, set when not executable, as DOS has it).
// Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// The protection a node shows: FIBF_EXECUTE for files not executable;
// FIBF_WRITE where the account may not change a file's content or add to a
// folder, FIBF_DELETE where it may not remove the object (volume/item_rights.h);
// 0 (every access allowed) for the rest.
uint32_t protectionOf(const cCloudHandler& h, const CloudNode* node);

// Sets the protection of the object at the path (text) from the lock in arg1
// to the mask in arg2. A file keeps its execute bit on the drive at once, or
// with its creation when it has not reached the drive yet; the other bits, and
// every bit of folders and the root, are accepted and not kept. A mask that
// changes nothing sends no request.
void volumeSetProtect(cCloudHandler& h, TaskCommand& cmd);
