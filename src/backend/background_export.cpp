/*
 * Turns a finished export's fields into one outcome under the job's lock; the first matching test
 * wins.
 */
#include "backend/background_export.h"

#include "support/spool_file.h"

ExportOutcome ExportResult(BackgroundExport& job, CloudFailure& failure) {
    std::lock_guard<std::mutex> guard(job.lock);
    failure = CloudFailure::None;
    if (job.tooLong) {
        failure = CloudFailure::TooLarge;
        return ExportOutcome::TooLarge;
    }
    if (job.completed && job.status == 401 && !job.renewed) return ExportOutcome::Renew;
    // An empty spool file fails even with status 200, as Service unless the job names another
    // failure.
    if (job.completed && job.status == 200 && job.spool && job.spool->contentLength() > 0)
        return ExportOutcome::Done;
    failure = job.failure != CloudFailure::None ? job.failure : CloudFailure::Service;
    return ExportOutcome::Failed;
}
