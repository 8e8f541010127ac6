/*
 * Turns JSON into fault rules and works out what they do to one request. parseFaults appends rules
 * to a list; applyFaults walks that list for each request, matches with globMatch and raises the
 * counters inside the rules themselves. The list is therefore state that carries over from request
 * to request, and its order decides which rule wins.
 */
#include "faults.h"

#include <nlohmann/json.hpp>

namespace emu {

namespace {
Fault faultFrom(const nlohmann::json& f) {
    Fault fault;
    fault.method = f.value("method", "");
    fault.pattern = f.value("path", "*");
    fault.nth = f.value("nth", 1);
    fault.times = f.value("times", 1);
    std::string kind = f.value("kind", "status");
    // A kind that is not one of these four names, misspelt ones included, becomes a Status fault.
    fault.kind = kind == "truncate" ? Fault::Truncate
                 : kind == "stall"  ? Fault::Stall
                 : kind == "drop"   ? Fault::Drop
                 : kind == "empty"  ? Fault::Empty
                                    : Fault::Status;
    fault.status = f.value("status", 500);
    // The default reason follows the status read just above: 403 alone gives
    // userRateLimitExceeded, 429 gives rateLimitExceeded.
    fault.reason = f.value("reason", fault.status == 403   ? "userRateLimitExceeded"
                                     : fault.status == 429 ? "rateLimitExceeded"
                                                           : "backendError");
    fault.retryAfter = f.value("retryAfter", 0);
    fault.cutAfter = f.value("cutAfter", 0);
    fault.stallMs = f.value("stallMs", 0);
    return fault;
}
} // namespace

bool parseFaults(const std::string& text, std::vector<Fault>& out, std::string& error) {
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !(body.is_object() || body.is_array())) {
        error = "faults are a JSON object or a list of them";
        return false;
    }
    for (const auto& f : body.is_array() ? body : nlohmann::json::array({body})) {
        if (!f.is_object()) {
            error = "a fault is a JSON object";
            return false;
        }
        out.push_back(faultFrom(f));
    }
    return true;
}

FaultEffect applyFaults(std::vector<Fault>& faults, const std::string& method,
                        const std::string& path, const std::string& query) {
    FaultEffect effect;
    const std::string target = path + "?" + query;
    for (Fault& f : faults) {
        if (!f.method.empty() && f.method != method) continue;
        bool withQuery = f.pattern.find('?') != std::string::npos;
        if (!globMatch(f.pattern.c_str(), (withQuery ? target : path).c_str())) continue;
        // The request is counted before the window is checked. With nth 3 and times 2, requests 3
        // and 4 are hit and 5 is past the end, as 5 >= 3 + 2.
        int n = ++f.seen;
        if (n < f.nth || (f.times > 0 && n >= f.nth + f.times)) continue;
        if (f.kind == Fault::Status || f.kind == Fault::Empty) {
            effect.answer = f;
            break;
        }
        // Stalls add up: two matching ones of 100 and 250 ms delay the answer by 350. They still
        // hold when a later fault supplies the answer.
        if (f.kind == Fault::Stall) effect.stallMs += f.stallMs;
        // The first cut in the list wins. A drop is a cut after 0 bytes, which differs from an
        // unset cutAfter.
        if ((f.kind == Fault::Truncate || f.kind == Fault::Drop) && !effect.cutAfter)
            effect.cutAfter = f.kind == Fault::Drop ? 0 : f.cutAfter;
    }
    return effect;
}

// A '*' first tries to stand for nothing, then swallows one character and tries again, so "/a*c"
// matches "/abcc" by backtracking past the first c. The whole text must match, not just its start.
bool globMatch(const char* pattern, const char* text) {
    if (*pattern == 0) return *text == 0;
    if (*pattern == '*')
        return globMatch(pattern + 1, text) || (*text != 0 && globMatch(pattern, text + 1));
    return *text != 0 && *pattern == *text && globMatch(pattern + 1, text + 1);
}

} // namespace emu
