#include "request_hooks.h"

#include "faults.h"
#include "render.h"
#include "replies.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

namespace emu {

namespace {
bool isAdminPath(const std::string& path) {
    return path.rfind("/_admin", 0) == 0;
}

bool carriesBody(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

void answerWithFault(const Fault& fault, httplib::Response& res) {
    if (fault.kind == Fault::Empty) {
        res.status = fault.status;
        return;
    }
    if (fault.retryAfter > 0) res.set_header("Retry-After", std::to_string(fault.retryAfter));
    std::string message = fault.status == 429 ? "Rate Limit Exceeded" : fault.reason;
    replyApiError(res, fault.status, fault.reason, message);
}

// Replaces the body with one that stops after cut bytes while the length
// promised stays that of the whole body (or more).
void cutBody(httplib::Response& res, size_t cut) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    size_t length = body->size() > cut ? body->size() : cut + 1;
    std::string type = res.get_header_value("Content-Type");
    res.set_content_provider(length, type.empty() ? content_type::kBytes : type.c_str(),
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut && offset < body->size()) {
                                     size_t n = std::min(cut, body->size()) - offset;
                                     sink.write(body->data() + offset, n);
                                     return true;
                                 }
                                 return false;
                             });
}
} // namespace

httplib::Server::HandlerResponse beforeRoute(Service& service, const httplib::Request& req,
                                             httplib::Response& res) {
    // The routes answer Range themselves, on content only: the server library
    // must not cut any other answer.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (service.options.latencyMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(service.options.latencyMs));
    if (isAdminPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    FaultEffect effect;
    {
        std::lock_guard<std::mutex> guard(service.lock);
        effect = applyFaults(service.faults, req.method, req.path);
    }
    if (effect.cutAfter) res.set_header(kCutHeader, std::to_string(*effect.cutAfter));
    if (effect.stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(effect.stallMs));
    if (!effect.answer) return httplib::Server::HandlerResponse::Unhandled;
    if (carriesBody(req)) {
        // Answered by the route's wrapper once the server has read the body;
        // answering now would leave the body to be read as the next request.
        const Fault& f = *effect.answer;
        res.set_header(kAnswerHeader, std::to_string(f.kind == Fault::Empty) + " " +
                                          std::to_string(f.status) + " " +
                                          std::to_string(f.retryAfter) + " " + f.reason);
        return httplib::Server::HandlerResponse::Unhandled;
    }
    answerWithFault(*effect.answer, res);
    return httplib::Server::HandlerResponse::Handled;
}

bool answerPendingFault(httplib::Response& res) {
    if (!res.has_header(kAnswerHeader)) return false;
    std::istringstream in(res.get_header_value(kAnswerHeader));
    res.headers.erase(kAnswerHeader);
    Fault fault;
    int empty = 0;
    in >> empty >> fault.status >> fault.retryAfter;
    in.ignore(1);
    std::getline(in, fault.reason);
    fault.kind = empty != 0 ? Fault::Empty : Fault::Status;
    answerWithFault(fault, res);
    return true;
}

void afterRoute(Service& service, const httplib::Request& req, httplib::Response& res) {
    res.headers.erase(kAnswerHeader); // a path without a route answers without its fault
    if (!isAdminPath(req.path)) service.record(req, res);
    if (!res.has_header(kCutHeader)) return;
    size_t cut = std::stoul(res.get_header_value(kCutHeader));
    res.headers.erase(kCutHeader);
    cutBody(res, cut);
}

} // namespace emu
