/*
 * Judges a finished or broken HTTP exchange in two independent ways: classifyFailure() gives the
 * kind of failure, and mayHaveActed() tells whether the request could have taken effect. Both go
 * by the HTTP status when the exchange completed and by the curl code otherwise. Neither keeps
 * state, so the caller passes the same result to whichever it needs.
 */
#include "backend/cloud_failure.h"

#include "backend/json_reader.h"

#include <curl/curl.h>
#include <string>

namespace {
// The reason of the first error in the service's error envelope
// {"error": {"errors": [{"reason": ...}]}}, or "".
std::string errorReason(std::string_view replyText) {
    // Text that is not JSON, or has another shape, ends as "", which classifyFailure() treats like
    // any unknown reason.
    JsonValue reply;
    std::string ignored;
    if (!readJson(replyText, reply, ignored)) return "";
    const JsonValue* error = reply.member("error");
    const JsonValue* errors = error != nullptr ? error->member("errors") : nullptr;
    if (errors == nullptr || !errors->is(JsonValue::Type::Array) || errors->elements.empty())
        return "";
    const JsonValue* reason = errors->elements[0].member("reason");
    return reason != nullptr && reason->is(JsonValue::Type::String) ? reason->text : "";
}
} // namespace

CloudFailure classifyFailure(const HttpResult& r, std::string_view replyText) {
    if (!r.completed) {
        switch (r.curlCode) {
        case CURLE_UNSUPPORTED_PROTOCOL: // also a link refused before sending
            return CloudFailure::Refused;
        case CURLE_WRITE_ERROR: // a reply longer than what was asked
            return CloudFailure::Service;
        default:
            return CloudFailure::Network;
        }
    }
    switch (r.status) {
    case 401:
        return CloudFailure::Refused;
    case 403: {
        // Only a 403 needs the reply text: rateLimitExceeded gives Service, quotaExceeded gives
        // QuotaFull, and an unreadable reply gives Refused.
        std::string reason = errorReason(replyText);
        if (reason == "storageQuotaExceeded" || reason == "quotaExceeded")
            return CloudFailure::QuotaFull;
        if (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded")
            return CloudFailure::Service;
        return CloudFailure::Refused;
    }
    case 404:
    case 410:
        return CloudFailure::NotFound;
    case 412:
        return CloudFailure::Changed;
    default:
        return CloudFailure::Service;
    }
}

bool mayHaveActed(const HttpResult& r) {
    // For example, 204 and 503 give true, 302 and 404 give false.
    if (r.completed) return (r.status >= 200 && r.status < 300) || r.status >= 500;
    switch (r.curlCode) {
    // These codes stand for trouble in setup, name lookup, connecting or the TLS handshake, before
    // the request itself goes out. A code not listed, such as a timeout, counts as possibly
    // carried out, so add one here only if it rules out that the request was sent.
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return false;
    default:
        return true;
    }
}

const char* failureName(CloudFailure failure) {
    switch (failure) {
    case CloudFailure::None:
        return "none";
    case CloudFailure::Network:
        return "network";
    case CloudFailure::Service:
        return "service";
    case CloudFailure::QuotaFull:
        return "quota full";
    case CloudFailure::Refused:
        return "refused";
    case CloudFailure::NotFound:
        return "not found";
    case CloudFailure::Interrupted:
        return "interrupted";
    case CloudFailure::TooLarge:
        return "too large";
    case CloudFailure::Changed:
        return "changed elsewhere";
    }
    // Reached only by a value outside the enum; with no default label, a compiler that checks enum
    // switches can report an enumerator left out above.
    return "?";
}
