/*
 * Runs an export on a worker thread, streaming the reply into the job's spool file while arrived
 * follows its length. The outcome is then stored under the job's lock before ready() is called.
 * Without a spool file no request is sent.
 */
#include "backend/export_worker.h"

#include "backend/reply_text.h"
#include "support/spool_file.h"

#include <string_view>

void RunBackgroundExport(NetworkWorkers::Tools& tools, BackgroundExport& job,
                         const std::function<void()>& ready) {
    HttpResult r;
    if (job.spool) {
        HttpRequest request = HttpRequest::get(job.url, {job.bearer});
        // Checked during the transfer, so either the job's abandonment or the workers' own stop
        // ends it.
        request.cancelled = [&tools, &job] { return job.abandoned || tools.cancelled(); };
        request.into = ReplyTarget::toSink(job.spool.get(), job.maxSize);
        // Each attempt starts again from the spool file's start.
        request.sending = [&job](int64_t) { job.arrived = job.spool->sinkLength(); };
        r = runRequestOn(tools.handle, tools.reply, request);
        job.arrived = job.spool->sinkLength();
    }
    {
        std::lock_guard<std::mutex> guard(job.lock);
        job.completed = r.completed;
        job.status = r.status;
        job.tooLong = r.tooLong;
        job.failure =
            r.succeeded()
                ? CloudFailure::None
                : classifyFailure(r, std::string_view(tools.reply.c_str(), tools.reply.received));
        // An export that completed before the abandonment was noticed keeps its real outcome.
        if (job.abandoned && !r.completed) job.failure = CloudFailure::Interrupted;
        job.finished = true;
    }
    if (ready) ready();
}
