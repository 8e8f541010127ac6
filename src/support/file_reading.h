#pragma once
// The read operation: stored files are read by ranged downloads of exactly the
// requested bytes; documents that exist only in the service's formats are
// exported once per handle, in the format the user picks. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

#include <string>
#include <vector>

void volumeRead(cCloudHandler& h, TaskCommand& cmd);
// TCMD_READ_ANSWERED: a parked read of handle arg1 that its download's worker
// answered with arg2 bytes, accounted for on the handle.
void volumeReadAnswered(cCloudHandler& h, TaskCommand& cmd);

// The label of an export link: the text after its first "exportFormat=".
const char* exportLabel(const cString& link);
// The buttons of the export requester: one per export link, in link order, each
// labelled with its link's label exactly as received.
std::vector<std::string> exportButtons(const CloudNode& node);
