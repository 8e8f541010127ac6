#pragma once
// The files still open for writing when the volume ends with no lock handler to
// take them over. Task process only, while it executes TCMD_DIE.
#include "backend/cloud_handler.h"

// Where the bytes of a file that could not be uploaded at shutdown are kept: a
// folder of the settings folder ("Devs:Cloud/unsaved").
inline constexpr const char* kUnsavedFolderName = "unsaved";

// Closes every file open for writing as ACTION_END closes it (which uploads its
// content). Before each close its bytes are copied into the unsaved folder; the
// copy goes again when the close succeeds, and otherwise stays, named in an error
// line on the log. No written byte is dropped without a log line.
void CloseWritersAtShutdown(cCloudHandler& h);
