#pragma once
// What a caller of the mount may do beyond ordinary file calls.
#include "platform/exec_tasks.h"

#include <sys/types.h>

// The control files that a request from caller (the uid FUSE reports) may run
// on a mount that owner runs: only the owner runs any, and on a read-only
// mount none that writes to the drive.
ControlRights ControlRightsOf(uid_t caller, uid_t owner, bool readOnly);
