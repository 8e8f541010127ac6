#pragma once
// The volume's size and use (ACTION_INFO, df) follow the drive: the quota is
// read again after a poll that found the drive changed. Task process only.
#include "backend/cloud_handler.h"

// Called once per poll of the change feed, driveChanged when the poll read
// changes (every upload, trash and delete, made here or elsewhere, is one).
// Reads the account record again when the drive changed since the last
// successful read; a failed read is tried again at the next poll.
void RefreshQuota(cCloudHandler& h, bool driveChanged);
