/*
 * Fetches a file's whole content in one ranged GET on a worker thread and collects it in a local
 * buffer. The outcome is moved into the job under its lock, with finished set last, and ready()
 * runs after the lock is released. A reply that does not fit the expected size is marked as
 * resized.
 */
#include "backend/download_worker.h"

#include "backend/range_reply.h"
#include "backend/reply_text.h"

#include <string_view>

void RunBackgroundDownload(NetworkWorkers::Tools& tools, BackgroundDownload& job,
                           const std::function<void()>& ready) {
    HttpRequest request =
        HttpRequest::get(job.url, {job.bearer, "Range: bytes=0-" + std::to_string(job.size - 1)});
    request.cancelled = tools.cancelled;
    std::vector<uint8_t> bytes;
    bool tooLong = false; // more than the size: another content
    // A repeat asks for the whole range again, so bytes kept from the attempt before would be
    // doubled.
    request.beforeRepeat = [&](HttpRequest&, bool) {
        bytes.clear();
        tooLong = false;
        job.arrived = 0;
        return true;
    };
    request.into =
        ReplyTarget::toConsumer([&](const char* data, size_t n, long, const HeaderLines&) {
            if (static_cast<int64_t>(bytes.size() + n) > job.size) {
                tooLong = true;
                return false;
            }
            bytes.insert(bytes.end(), data, data + n);
            job.arrived = static_cast<int64_t>(bytes.size());
            return true;
        });
    HttpResult r = runRequestOn(tools.handle, tools.reply, request);
    {
        std::lock_guard<std::mutex> guard(job.lock);
        job.completed = r.completed;
        job.status = r.status;
        // Fewer bytes than the size (a range cut at the content's end), or a
        // range of another total: the content changed.
        std::string range = r.header("content-range");
        // With size 100, "bytes 0-99/120" gives the total "120" and counts as changed; a total of
        // "*" or a missing header decides nothing here.
        size_t slash = range.rfind('/');
        bool otherTotal =
            slash != std::string::npos && range.compare(slash + 1, std::string::npos, "*") != 0 &&
            range.compare(slash + 1, std::string::npos, std::to_string(job.size)) != 0;
        // tooLong counts whatever r says, since the consumer itself broke off that transfer.
        job.resized = tooLong ||
                      (r.succeeded() && (otherTotal || deliveredRange(r.status, range, bytes.size(),
                                                                      0, job.size) != job.size));
        job.failure =
            r.succeeded()
                ? CloudFailure::None
                : classifyFailure(r, std::string_view(tools.reply.c_str(), tools.reply.received));
        job.bytes = std::move(bytes);
        job.finished = true;
    }
    if (ready) ready();
}
