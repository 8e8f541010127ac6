#pragma once
// The volume's size and use (ACTION_INFO, df) follow the drive: the quota is
// read again at the poll after one that found the drive changed, or after the
// drive refused a change as full. Task process only.
#include "backend/cloud_handler.h"

// Called at every poll, driveChanged when the poll read changes of the feed
// (every upload, trash and delete, made here or elsewhere, is one). Applies a
// read of the account record that ended beside the task process, and begins
// one when the drive changed since the last read began (on the task process,
// through about(), when the back-end reads only there); a failed read is
// tried again at the next poll.
void RefreshQuota(cCloudHandler& h, bool driveChanged);
