#pragma once
// The control files "@about", "@benchmark" and "@ocr": locating one of these
// names where no object of that name exists runs its action and shows the
// outcome in a requester. Task process only.
#include "backend/cloud_handler.h"
#include "platform/dos_records.h"

// True when name, with A-Z lowered, is control (e.g. "@about"): "@About" is,
// "@about.info" and "@benchmark notes.txt" are not.
bool isControlName(const cString& name, const char* control);
// Speed in units of 1024 bytes per second of a 1 MiB transfer from t0 to t1;
// 2147483647 when too large (including no elapsed time).
int32_t benchmarkSpeed(const DateStamp& t0, const DateStamp& t1);

void runAbout(cCloudHandler& h);
// Runs only for a sender (h.caller) with ControlRights::All; otherwise says so.
void runBenchmark(cCloudHandler& h);
// Shows the switch and turns it over when the first button is chosen.
void runOcr(bool& ocrEnabled);
