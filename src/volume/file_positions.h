#pragma once
// Positions and sizes of open files: the 32-bit seek and size change with their
// clamped answers, and the 64-bit actions. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// ACTION_SEEK: the previous position (at most the largest 32-bit value). A new
// position before the start or past the end of the content (or an unknown
// mode) is refused with -1 and ERROR_SEEK_ERROR, and the position stays; the
// start and the end are valid positions also of empty content. A seek tells the
// handle where it stands again after another handle cut the content under it.
void volumeSeek(cCloudHandler& h, TaskCommand& cmd);
// ACTION_SET_FILE_SIZE (writers): the new size (at most the largest 32-bit
// value), or -1 with the error.
void volumeSetFileSize(cCloudHandler& h, TaskCommand& cmd);
// The 64-bit actions: a change outside the content (or below 0) is refused with
// ERROR_SEEK_ERROR; a size change extends with zero bytes or cuts.
void volumeChangePosition64(cCloudHandler& h, TaskCommand& cmd);
void volumeGetPosition64(cCloudHandler& h, TaskCommand& cmd);
void volumeChangeSize64(cCloudHandler& h, TaskCommand& cmd);
void volumeGetSize64(cCloudHandler& h, TaskCommand& cmd);
