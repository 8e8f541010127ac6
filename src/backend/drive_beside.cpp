// The requests of change commands beside the task process on the Drive
// back-end (backend/beside_requests.h): sent on a network worker, their
// answers taken by the command's next run. Task process only.
#include "backend/google_drive_handler.h"

#include <curl/curl.h>

namespace {
// What a request that waits returns: never sent, as a link refused before
// sending (nothing can have been acted on, so nothing is looked up).
HttpResult notSent() {
    HttpResult r;
    r.curlCode = CURLE_UNSUPPORTED_PROTOCOL;
    r.failure = "waits beside the task process";
    return r;
}

// The request with the bearer line renewed.
HttpRequest withBearer(const HttpRequest& request, const std::string& line) {
    HttpRequest again = request;
    for (std::string& header : again.headers)
        if (header.rfind(kBearerPrefix, 0) == 0) header = line;
    return again;
}
} // namespace

bool cGoogleDriveHandler::mayGoBeside(const HttpRequest& request) {
    return request.into.kind == ReplyTarget::Text && request.source == nullptr &&
           !request.beforeRepeat && !request.sending && !request.cancelled;
}

void cGoogleDriveHandler::postBeside(std::shared_ptr<BesideRequest> request) {
    if (!workers_) workers_ = std::make_unique<NetworkWorkers>(http.settings(), kNetworkWorkers);
    auto wake = wakeHandler;
    uintptr_t key = beside.key();
    workers_->post([request, wake, key](NetworkWorkers::Tools& t) {
        HttpRequest r = request->request;
        r.cancelled = t.cancelled;
        HttpResult result = runRequestOn(t.handle, t.reply, r);
        {
            std::lock_guard<std::mutex> guard(request->lock);
            request->result = std::move(result);
            request->replyText.assign(t.reply.c_str(), t.reply.received);
            request->finished = true;
        }
        if (wake) wake(key);
    });
}

HttpResult cGoogleDriveHandler::runBeside(const HttpRequest& request) {
    reply.reset();
    // Parked already: nothing more of this run is sent.
    if (waitKey != 0) return notSent();
    std::shared_ptr<BesideRequest> answer;
    BesideRequests::Step step = beside.match(request, answer);
    if (step == BesideRequests::Step::Answered) {
        const HttpResult& r = answer->result;
        // A token that expired meanwhile: renewed here and the request sent
        // again, once.
        if (r.completed && r.status == 401 && !answer->renewed && refreshToken != nullptr) {
            std::string line = renewAccess();
            if (!line.empty()) {
                auto again = std::make_shared<BesideRequest>();
                again->request = withBearer(answer->request, line);
                again->renewed = true;
                beside.sent(again, answer.get());
                postBeside(again);
                step = BesideRequests::Step::Wait;
            }
        }
        if (step == BesideRequests::Step::Answered) {
            reply.append(answer->replyText.data(), answer->replyText.size());
            return r;
        }
    } else if (step == BesideRequests::Step::Send) {
        auto sent = std::make_shared<BesideRequest>();
        sent->request = request;
        beside.sent(sent);
        postBeside(sent);
    }
    waitKey = beside.key();
    waitsFor = "the drive's answer to a change";
    return notSent();
}
