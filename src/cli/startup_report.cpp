/*
 * Keeps the error requesters raised during start-up and turns the first of them into one plain
 * sentence. Requesters arrive through show(), which stores their texts under a mutex until
 * started() flips the flag; messages() hands out a copy, and that list is what SignInFailureReason
 * expects, along with the hosts and the login command. SlowStartNotice stands apart: a timer
 * thread that prints one line unless its owner is destroyed before the delay is over.
 */
#include "cli/startup_report.h"

#include "base/log.h"

#include <cstdio>

StartupRequesters::StartupRequesters(std::shared_ptr<RequesterBackend> inner)
    : inner_(std::move(inner)) {}

LONG StartupRequesters::show(const RequesterView& view) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!started_ && view.title == "Error" && view.buttons.size() <= 1) {
            messages_.push_back(view.text);
            LogError("sign-in: %s", view.text.c_str());
            return 0;
        }
    }
    // Called after the guard's block has closed, so a requester that stays open for long cannot
    // hold up started() or messages().
    return inner_->show(view);
}

void StartupRequesters::started() {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = true;
}

std::vector<std::string> StartupRequesters::messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
}

namespace {
bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix is compared as far as it goes and comes out unequal, so no
    // length check is needed first.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The "error" member of a token endpoint's JSON reply, or "".
std::string errorCode(const std::string& reply) {
    size_t key = reply.find("\"error\"");
    if (key == std::string::npos) return "";
    // A plain text search, not a JSON parser: {"error": "invalid_grant"} gives invalid_grant. With
    // no colon after the key the inner find returns npos, the outer one then finds nothing either,
    // and the result is "".
    size_t open = reply.find('"', reply.find(':', key));
    if (open == std::string::npos) return "";
    size_t close = reply.find('"', open + 1);
    if (close == std::string::npos) return "";
    return reply.substr(open + 1, close - open - 1);
}

std::string withCode(const std::string& reply) {
    std::string code = errorCode(reply);
    return code.empty() ? "" : " (" + code + ")";
}

std::string unreachable(const std::string& host, const std::string& reason) {
    std::string text = "cannot reach " + host + ": " + reason;
    if (reason.find("SSL") != std::string::npos || reason.find("certificate") != std::string::npos)
        text += " (a server with a certificate authority of its own needs ca_file)";
    return text;
}
} // namespace

SlowStartNotice::SlowStartNotice(std::string line, std::chrono::milliseconds delay) {
    thread_ = std::thread([this, line = std::move(line), delay] {
        std::unique_lock<std::mutex> guard(lock_);
        // True means the owner ended the wait. The predicate is tested before sleeping too, so an
        // over_ set before this thread first got the lock still counts.
        if (done_.wait_for(guard, delay, [&] { return over_; })) return;
        std::fprintf(stderr, "cirrusvol: %s\n", line.c_str());
        LogInfo("%s", line.c_str());
    });
}

SlowStartNotice::~SlowStartNotice() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        over_ = true;
    }
    done_.notify_all();
    // The thread uses this object's members, so it must be finished before they are destroyed.
    thread_.join();
}

std::string SignInFailureReason(const std::vector<std::string>& messages,
                                const SignInContext& context) {
    if (messages.empty()) return "";
    const std::string prefix = "cGoogleDriveHandler::auth() ";
    const std::string& first = messages.front();
    // The root asked for (root=...) was not found: the message says why.
    if (startsWith(first, "root=")) return first;
    if (!startsWith(first, prefix)) return "the sign-in failed: " + first;
    std::string text = first.substr(prefix.size());
    // The first line says which step failed, the remainder is the server's reply. "failed"
    // followed by a line with {"error": "invalid_grant"} becomes "the stored sign-in was refused
    // (invalid_grant)" plus the advice to run the login command again.
    size_t lineEnd = text.find('\n');
    std::string head = text.substr(0, lineEnd);
    std::string rest = lineEnd == std::string::npos ? "" : text.substr(lineEnd + 1);
    const std::string again = ": run `" + context.loginCommand + "` again";
    if (head == "no client code found")
        return "no client code found in " + context.settingsFolder + ": run `" +
               context.loginCommand + "`";
    if (startsWith(head, "curl_easy_perform() failed: ")) {
        std::string reason = head.substr(std::string("curl_easy_perform() failed: ").size());
        // Without a line feed it is the first request: the validation when a token
        // was held, else the code exchange. With one it is the refresh (a token
        // was held) or the validation after the exchange.
        bool toApi = lineEnd == std::string::npos ? context.tokensHeld : !context.tokensHeld;
        return unreachable(toApi ? context.apiHost : context.accountsHost, reason);
    }
    if (head == "failed (first time login)")
        return "the sign-in code was refused" + withCode(rest) + again;
    if (head == "failed") return "the stored sign-in was refused" + withCode(rest) + again;
    if (head == "invalid token") return "the access token was refused" + again;
    return "the sign-in failed: " + head;
}
