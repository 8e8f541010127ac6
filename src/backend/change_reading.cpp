/*
 * Runs change-feed reads one at a time on a worker thread. begin() leaves a request in the shared
 * fields and wakes the thread; run() copies it out, fetches the pages with the lock released,
 * stores the result and calls ready. take() then hands the result over, and only this frees the
 * reader for another begin(). lock_ guards the request and result fields, while the worker's
 * requests use the HTTP handle and reply buffer without it.
 */
#include "backend/change_reading.h"

ChangeFeedReader::ChangeFeedReader(HttpSettings settings) : handle_(std::move(settings)) {
    thread_ = std::thread([this] { run(); });
}

ChangeFeedReader::~ChangeFeedReader() {
    stopping_ = true;
    {
        // Notifying under the lock keeps the wake-up from falling between the worker's test of
        // stopping_ and its wait, which would leave join() hanging.
        std::lock_guard<std::mutex> guard(lock_);
        wake_.notify_all();
    }
    thread_.join();
}

bool ChangeFeedReader::begin(const std::string& token, ChangeFeedSource source,
                             std::function<void()> ready) {
    std::lock_guard<std::mutex> guard(lock_);
    if (busy_) return false;
    busy_ = true;
    token_ = token;
    source_ = std::move(source);
    ready_ = std::move(ready);
    result_.reset();
    wake_.notify_all();
    return true;
}

std::optional<ChangeRead> ChangeFeedReader::take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!result_) return std::nullopt;
    std::optional<ChangeRead> done = std::move(result_);
    // A moved-from optional still holds a value; without the reset a second take() would return an
    // emptied read.
    result_.reset();
    busy_ = false;
    return done;
}

ChangeRead ChangeFeedReader::readNow(const std::string& token, const ChangeFeedSource& source) {
    return ReadChangePages(token, [&](const std::string& t, ChangePage& page, CloudFailure& failure,
                                      std::string& why) {
        HttpRequest request = HttpRequest::get(source.pageUrl(t), {source.bearerLine});
        // Polled during the transfer, so the destructor need not wait for a slow page to finish.
        request.cancelled = [this] { return stopping_.load(); };
        HttpResult r = runRequestOn(handle_, reply_, request);
        if (!r.succeeded() || !r.answered()) {
            failure = classifyFailure(r, reply_.c_str());
            why = r.failure.empty() ? std::string(failureName(failure)) : r.failure;
            return false;
        }
        std::string error;
        if (!readChangePage(reply_.c_str(), page, error)) {
            failure = CloudFailure::Service;
            why = "a page of the change feed that is not a complete change list: " + error;
            return false;
        }
        return true;
    });
}

void ChangeFeedReader::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || (busy_ && !result_ && !token_.empty()); });
        if (stopping_) return;
        std::string token = std::move(token_);
        token_.clear();
        ChangeFeedSource source = source_;
        std::function<void()> ready = ready_;
        guard.unlock();
        ChangeRead read = readNow(token, source);
        guard.lock();
        result_ = std::move(read);
        guard.unlock();
        // Called with lock_ released because the mutex is not recursive: a ready that calls take()
        // or begin() directly would otherwise deadlock.
        if (ready) ready();
        guard.lock();
    }
}
