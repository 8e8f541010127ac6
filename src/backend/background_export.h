#pragma once
// An export of a document run beside the task process, on one of the
// back-end's download workers: the whole export in the chosen format, written
// to a spool file on the local disk as it arrives (never held in memory). The
// task process makes the job with its spool file and posts it
// (cCloudHandler::beginExport); the worker runs it and calls ready(); the task
// process then takes what came (ExportResult) and serves reads from the spool
// file, or from the content cache once it adopted it.
//
// Ownership: shared by the task process (the file handle whose read waits for
// it) and the worker while it runs. The spool file belongs to the worker until
// finished is set, then to the task process. A handle that goes meanwhile sets
// abandoned: the transfer ends within about a second and its spool file goes
// with the job.
#include "backend/cloud_failure.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SpoolFile;

struct BackgroundExport {
    // --- Set by the task process before the job is posted; read by the worker.
    std::string url;
    std::string bearer;  // the "Authorization: Bearer" line (set by beginExport)
    int64_t maxSize = 0; // the most bytes taken (export_max_size; set by beginExport)
    // A 401 was answered once and the token renewed: a second one stands.
    bool renewed = false;
    // Written by the worker while it runs; the task process's once finished.
    std::unique_ptr<SpoolFile> spool;
    // The content cache's version the export is kept under, named when it
    // began (task process only; the worker does not read it).
    std::string version;

    // The bytes arrived so far, for anyone (the mount's status).
    std::atomic<int64_t> arrived{0};
    // Set by the task process when nobody waits for the export any more.
    std::atomic<bool> abandoned{false};

    // --- Written by the worker under lock; read by the task process once
    // finished.
    std::mutex lock;
    bool finished = false;
    bool completed = false; // a reply came (its status below)
    long status = 0;
    bool tooLong = false; // the export passed maxSize
    CloudFailure failure = CloudFailure::None;
};

// Task process, once the job finished: what it brought. Done (the spool file
// holds the whole export), Renew (a 401 that a renewed token may get past:
// begin again with renewed set), TooLarge (past maxSize) or Failed (failure
// says why). An export always has bytes: an empty one is a reply that did not
// come.
enum class ExportOutcome { Done, Renew, TooLarge, Failed };
ExportOutcome ExportResult(BackgroundExport& job, CloudFailure& failure);
