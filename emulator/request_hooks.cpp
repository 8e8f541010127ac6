#include "request_hooks.h"

#include "faults.h"
#include "fields_projection.h"
#include "query_string.h"
#include "render.h"
#include "replies.h"

#include <chrono>
#include <memory>
#include <thread>

namespace emu {

namespace {
bool isAdminPath(const std::string& path) {
    return path.rfind("/_admin", 0) == 0;
}

// The query string as the client sent it, undecoded.
std::string rawQuery(const httplib::Request& req) {
    size_t mark = req.target.find('?');
    return mark == std::string::npos ? "" : req.target.substr(mark + 1);
}

// Reads the query string again as the service does (see parseQueryString):
// the server library cuts a value at its second '='.
void rereadQuery(const httplib::Request& req) {
    auto& params = const_cast<httplib::Request&>(req).params;
    auto pairs = parseQueryString(rawQuery(req));
    for (const auto& [name, value] : pairs) params.erase(name);
    for (auto& [name, value] : pairs) params.emplace(std::move(name), std::move(value));
}

// False, answering 403 userRateLimitExceeded, when the request's access token
// has used up its allowance.
bool withinRateLimit(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string authorization = req.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) != 0 || service.limiter.admit(authorization)) return true;
    replyApiError(res, 403, "userRateLimitExceeded", "User Rate Limit Exceeded", "", "",
                  "usageLimits");
    return false;
}

// False, answering 400 invalidParameter, when fields is not in the syntax or
// names a member the reply's kind does not have.
bool fieldsValid(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("fields")) return true;
    std::string text = req.get_param_value("fields");
    auto selection = parseFields(text);
    std::string unknown = text;
    if (selection) {
        const Schema* schema = schemaOf(replyKind(req.method, req.path));
        unknown = schema == nullptr ? "" : unknownField(*selection, *schema);
    }
    if (unknown.empty()) return true;
    replyApiError(res, 400, "invalidParameter", "Invalid field selection " + unknown, "parameter",
                  "fields");
    return false;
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
    if (service.options.latencyMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(service.options.latencyMs));
    rereadQuery(req);
    if (isAdminPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (!withinRateLimit(service, req, res) || !fieldsValid(req, res))
        return httplib::Server::HandlerResponse::Handled;
    FaultEffect effect;
    {
        std::lock_guard<std::mutex> guard(service.lock);
        effect = applyFaults(service.faults, req.method, req.path, rawQuery(req));
    }
    if (effect.cutAfter) res.set_header(kCutHeader, std::to_string(*effect.cutAfter));
    if (effect.stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(effect.stallMs));
    if (!effect.answer) return httplib::Server::HandlerResponse::Unhandled;
    answerWithFault(*effect.answer, res);
    return httplib::Server::HandlerResponse::Handled;
}

void afterRoute(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (!isAdminPath(req.path)) service.record(req, res);
    if (!res.has_header(kCutHeader)) return;
    size_t cut = std::stoul(res.get_header_value(kCutHeader));
    res.headers.erase(kCutHeader);
    cutBody(res, cut);
}

void afterApiRoute(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("fields") || (res.status != 200 && res.status != 201) || res.body.empty())
        return;
    if (res.get_header_value("Content-Type").rfind("application/json", 0) != 0) return;
    auto selection = parseFields(req.get_param_value("fields"));
    ojson body = ojson::parse(res.body, nullptr, false);
    if (!selection || body.is_discarded()) return;
    res.body = dump1(project(body, *selection));
}

} // namespace emu
