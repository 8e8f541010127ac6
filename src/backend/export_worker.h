#pragma once
// The download workers' side of a background export
// (backend/background_export.h).
#include "backend/background_export.h"
#include "backend/network_workers.h"

#include <functional>

// Worker only: runs job on the worker's handle (a GET of the export into the
// job's spool file, at most maxSize bytes), ending early once the job is
// abandoned; fills its outcome and calls ready() with the job's lock not held.
void RunBackgroundExport(NetworkWorkers::Tools& tools, BackgroundExport& job,
                         const std::function<void()>& ready);
