#include "request_hooks.h"

#include "connections.h"
#include "faults.h"
#include "fields_projection.h"
#include "query_string.h"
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

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < secret.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return differ == 0;
}

bool carriesBody(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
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

// What beforeRoute answers in place of the route: a status with the API's
// error envelope (compact JSON; none for a bare status) and Retry-After.
struct Refusal {
    int status = 500;
    std::string envelope;
    int retryAfter = 0;
};

Refusal apiRefusal(int status, const std::string& reason, const std::string& message,
                   const std::string& locationType = "", const std::string& location = "",
                   const std::string& domain = "global") {
    std::string envelope = errorEnvelope(status, reason, message, locationType, location, domain);
    return {status, ojson::parse(envelope).dump()};
}

Refusal faultRefusal(const Fault& fault) {
    if (fault.kind == Fault::Empty) return {fault.status, "", 0};
    std::string message = fault.status == 429 ? "Rate Limit Exceeded" : fault.reason;
    Refusal refusal = apiRefusal(fault.status, fault.reason, message);
    refusal.retryAfter = fault.retryAfter;
    return refusal;
}

void answer(const Refusal& refusal, httplib::Response& res) {
    if (refusal.retryAfter > 0) res.set_header("Retry-After", std::to_string(refusal.retryAfter));
    res.status = refusal.status;
    if (!refusal.envelope.empty())
        replyJson(res, refusal.status, dump1(ojson::parse(refusal.envelope)));
}

// Answers refusal now, or, for a request with a body, leaves it to the route's
// wrapper: answering before the server reads the body would leave the body to
// be read as the next request.
httplib::Server::HandlerResponse refuse(const httplib::Request& req, httplib::Response& res,
                                        const Refusal& refusal) {
    if (!carriesBody(req)) {
        answer(refusal, res);
        return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header(kAnswerHeader, std::to_string(refusal.status) + " " +
                                      std::to_string(refusal.retryAfter) + " " + refusal.envelope);
    return httplib::Server::HandlerResponse::Unhandled;
}

// 403 userRateLimitExceeded when the user whose access token the request
// carries (in the header or the access_token parameter) has used up the
// allowance; every token of the drive is its one user's. A request without a
// live token is not counted: it is refused as unauthorised.
std::optional<Refusal> rateLimitRefusal(Service& service, const httplib::Request& req) {
    std::string authorization = req.get_header_value("Authorization");
    std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7)
                        : authorization.empty()                ? req.get_param_value("access_token")
                                                               : "";
    if (token.empty() || !service.liveAccessToken(token) ||
        service.limiter.admit(service.drive.userEmail))
        return std::nullopt;
    return apiRefusal(403, "userRateLimitExceeded", "User Rate Limit Exceeded", "", "",
                      "usageLimits");
}

// 400 invalidParameter when fields is not in the syntax or names a member the
// reply's kind does not have.
std::optional<Refusal> fieldsRefusal(const httplib::Request& req) {
    if (!req.has_param("fields")) return std::nullopt;
    std::string text = req.get_param_value("fields");
    auto selection = parseFields(text);
    std::string unknown = text;
    if (selection) {
        const Schema* schema = schemaOf(replyKind(req.method, req.path));
        unknown = schema == nullptr ? "" : unknownField(*selection, *schema);
    }
    if (unknown.empty()) return std::nullopt;
    return apiRefusal(400, "invalidParameter", "Invalid field selection " + unknown, "parameter",
                      "fields");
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

// Hides a form-encoded body's type from the server library (see restoreForm).
void hideFormType(const httplib::Request& req) {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Type");
    if (it == headers.end() || it->second.rfind("application/x-www-form-urlencoded", 0) != 0)
        return;
    std::string type = it->second;
    headers.erase(it);
    headers.emplace(kFormTypeHeader, type);
}
} // namespace

void restoreForm(const httplib::Request& req) {
    auto& request = const_cast<httplib::Request&>(req);
    auto it = request.headers.find(kFormTypeHeader);
    if (it == request.headers.end()) return;
    std::string type = it->second;
    request.headers.erase(it);
    request.headers.emplace("Content-Type", type);
    if (req.path.rfind("/upload/", 0) == 0) return;
    for (auto& [name, value] : parseQueryString(req.body))
        request.params.emplace(std::move(name), std::move(value));
}

void compactIfAsked(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("prettyPrint") != "false" || res.body.empty() ||
        res.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return;
    ojson body = ojson::parse(res.body, nullptr, false);
    if (!body.is_discarded()) res.body = body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

httplib::Server::HandlerResponse beforeRoute(Service& service, const httplib::Request& req,
                                             httplib::Response& res) {
    // The routes answer Range themselves, on content only: the server library
    // must not cut any other answer.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (service.options.latencyMs > 0)
        service.pause(std::chrono::milliseconds(service.options.latencyMs));
    rereadQuery(req);
    hideFormType(req);
    if (isAdminPath(req.path)) {
        const std::string& token = service.options.adminToken;
        if (token.empty() || sameSecret(req.get_header_value(kAdminTokenHeader), token))
            return httplib::Server::HandlerResponse::Unhandled;
        return refuse(req, res,
                      apiRefusal(401, "required", "The admin paths want the admin token"));
    }
    if (auto refusal = rateLimitRefusal(service, req)) return refuse(req, res, *refusal);
    if (auto refusal = fieldsRefusal(req)) return refuse(req, res, *refusal);
    FaultEffect effect;
    {
        std::lock_guard<std::mutex> guard(service.lock);
        effect = applyFaults(service.faults, req.method, req.path, rawQuery(req));
    }
    if (effect.cutAfter) res.set_header(kCutHeader, std::to_string(*effect.cutAfter));
    if (effect.stallMs > 0) {
        // A stall ends early when its client goes; the request then runs on,
        // as the service finishes what it was sent.
        int sock = acceptedSocket(req.local_port, req.remote_port);
        service.pause(std::chrono::milliseconds(effect.stallMs),
                      [sock] { return sock >= 0 && peerClosed(sock); });
    }
    if (!effect.answer) return httplib::Server::HandlerResponse::Unhandled;
    return refuse(req, res, faultRefusal(*effect.answer));
}

bool answerPendingFault(httplib::Response& res) {
    if (!res.has_header(kAnswerHeader)) return false;
    std::istringstream in(res.get_header_value(kAnswerHeader));
    res.headers.erase(kAnswerHeader);
    Refusal refusal;
    in >> refusal.status >> refusal.retryAfter;
    in.ignore(1);
    std::getline(in, refusal.envelope);
    answer(refusal, res);
    return true;
}

void afterApiRoute(const httplib::Request& req, httplib::Response& res) {
    if ((res.status != 200 && res.status != 201) || res.body.empty()) return;
    if (res.get_header_value("Content-Type").rfind("application/json", 0) != 0) return;
    bool fileReply = replyKind(req.method, req.path) == "drive#file";
    if (!fileReply && !req.has_param("fields")) return;
    ojson body = ojson::parse(res.body, nullptr, false);
    if (body.is_discarded()) return;
    // A file resource's ETag goes in the header too, whatever fields leaves.
    if (fileReply && body.is_object() && body.value("kind", "") == "drive#file" &&
        body.contains("etag") && body["etag"].is_string())
        res.set_header("ETag", body["etag"].get<std::string>());
    auto selection = parseFields(req.get_param_value("fields"));
    if (!req.has_param("fields") || !selection) return;
    res.body = dump1(project(body, *selection));
}

void afterRoute(Service& service, const httplib::Request& req, httplib::Response& res) {
    res.headers.erase(kAnswerHeader); // a path without a route answers without its fault
    restoreForm(req);
    if (!isAdminPath(req.path)) service.record(req, res);
    if (!res.has_header(kCutHeader)) return;
    size_t cut = std::stoul(res.get_header_value(kCutHeader));
    res.headers.erase(kCutHeader);
    cutBody(res, cut);
}

} // namespace emu
