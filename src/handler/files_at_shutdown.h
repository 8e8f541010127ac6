#pragma once
// The files still open for writing when the volume ends with no lock handler to
// take them over. Task process only, while it executes TCMD_DIE.
#include "backend/cloud_handler.h"

// Closes every file open for writing as ACTION_END closes it, which commits
// (uploads) what it changed. Content whose upload fails stays in its spool file
// in the cache folder, named in an error line of the log with its size; no
// written byte is dropped without a log line.
void CloseWritersAtShutdown(cCloudHandler& h);
