#pragma once
// A download run beside the task process, on one of the back-end's download
// workers (each with a connection of its own, kept alive between jobs): the
// whole content of a small stored file, in one request. The task process makes
// the job and posts it (cCloudHandler::beginDownload); the worker runs it and
// calls ready(); the task process then takes what came (DownloadResult) and
// serves reads from the bytes.
//
// Ownership: shared by the task process (the file handle that waits for it)
// and the worker while it runs; a handle that goes meanwhile drops its share,
// and the job ends in the background, its bytes with it.
#include "backend/cloud_failure.h"
#include "backend/parked_read.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct BackgroundDownload {
    // --- Set by the task process before the job is posted; read by the worker.
    std::string url;
    std::string bearer; // the "Authorization: Bearer" line
    int64_t size = 0;   // the content's size as the volume knows it (> 0)
    // A 401 was answered once and the token renewed: a second one stands.
    bool renewed = false;

    // The bytes arrived so far: written by the worker as they come, read by
    // anyone (the mount's status).
    std::atomic<int64_t> arrived{0};

    // --- Written by the worker under lock; read by the task process once
    // finished.
    std::mutex lock;
    bool finished = false;
    std::vector<uint8_t> bytes; // what arrived: the whole content when it went well
    bool completed = false;     // a reply came (its status below)
    long status = 0;
    bool resized = false; // the content is not of its size now: it changed
    CloudFailure failure = CloudFailure::None;
    // The read parked on the job that its worker may answer (parked_read.h):
    // hung here by the task process, taken by the worker once finished.
    std::shared_ptr<ParkedRead> parked;

    // --- Task process only, once finished: its bytes were taken and serve the
    // reads from now on.
    bool held = false;
};

// Task process, once the job finished: what it brought. Done (job.bytes hold
// the content), Renew (a 401 that a renewed token may get past: begin again
// with renewed set), Changed (the content is no longer of the size the volume
// knows), or Failed (failure says why).
enum class DownloadOutcome { Done, Renew, Changed, Failed };
DownloadOutcome DownloadResult(BackgroundDownload& job, CloudFailure& failure);
