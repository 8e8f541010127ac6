/*
 * Sorts a finished download into one of four outcomes under the job's lock, testing for a
 * renewable 401 first.
 */
#include "backend/background_download.h"

DownloadOutcome DownloadResult(BackgroundDownload& job, CloudFailure& failure) {
    std::lock_guard<std::mutex> guard(job.lock);
    failure = CloudFailure::None;
    if (job.completed && job.status == 401 && !job.renewed) return DownloadOutcome::Renew;
    // A resized content counts as Changed even with a 2xx status.
    if (job.resized || (job.completed && job.status == 416)) return DownloadOutcome::Changed;
    if (job.completed && job.status >= 200 && job.status < 300) return DownloadOutcome::Done;
    failure = job.failure != CloudFailure::None ? job.failure : CloudFailure::Service;
    return DownloadOutcome::Failed;
}
