#pragma once
// What a mount answers on its status channel: "status" from the status the
// task process last built (waiting for it at most a couple of seconds), and
// "sync" once every queued upload has ended its next attempt (a flush of the
// whole volume, as fsync waits for one file), with the failed ones listed.
#include "cli/status_channel.h"
#include "dos/dos_client.h"

// device stays mounted while the answer is in use.
StatusChannel::Answer MountStatusAnswer(DosDevice& device);
