#pragma once
// The download workers' side of a background download
// (backend/background_download.h).
#include "backend/background_download.h"
#include "backend/network_workers.h"

#include <functional>

// Worker only: runs job on the worker's handle (a ranged GET of the whole
// content), fills its outcome, and calls ready() with the job's lock not held.
void RunBackgroundDownload(NetworkWorkers::Tools& tools, BackgroundDownload& job,
                           const std::function<void()>& ready);
