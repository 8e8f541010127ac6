#pragma once
// Modification dates set by the caller (ACTION_SET_DATE). Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Sets the date of the object at the path (text) from the lock in arg1 to the
// DateStamp at arg2; arg3, when not 0, gives the milliseconds within its second
// (1 to 999, ERROR_BAD_NUMBER beyond) in place of the ticks' fraction. A file with pending content
// keeps the date until its commit; any other object gets it on the drive at once. The root accepts
// any date and keeps none.
void volumeSetDate(cCloudHandler& h, TaskCommand& cmd);
