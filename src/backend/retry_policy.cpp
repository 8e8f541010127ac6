/*
 * Repeats a request until its outcome is final or the limits refuse another try. RunWithRetries
 * calls the attempt hook and lets JudgeAttempt sort the outcome into a verdict; that leads to a
 * return, to a token renewal, or on to the stop check, nextWait, the sleep and the beforeRepeat
 * hook. The state of a run lives in its locals and its report, so runs on several threads share
 * just the environment, whose random generator has its own lock.
 */
#include "backend/retry_policy.h"

#include "base/log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>
#include <random>
#include <thread>

namespace {
bool isRateLimitReason(const std::string& reason) {
    return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
}

std::string statusReason(const AttemptOutcome& o) {
    std::string text = std::to_string(o.status);
    if (!o.errorReason.empty()) text += " " + o.errorReason;
    return text;
}

// Failures of the connection itself, before any byte of the request could reach
// the server.
bool beforeSending(int code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: // only the connect phase has a time-out
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

// Failures of a connection that may have carried the request.
bool lostOnTheWay(int code) {
    switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}
} // namespace

Judgement JudgeAttempt(const AttemptOutcome& o) {
    // Tested first, so a stall decides the verdict whatever curl code or status the outcome also
    // carries.
    if (o.stalled) return {Verdict::RepeatIfUnapplied, "stalled: no progress within the limit"};
    if (o.curlCode != CURLE_OK) {
        std::string words = curl_easy_strerror(static_cast<CURLcode>(o.curlCode));
        if (beforeSending(o.curlCode)) return {Verdict::Repeat, "no connection: " + words};
        if (lostOnTheWay(o.curlCode))
            return {Verdict::RepeatIfUnapplied, "connection lost: " + words};
        // A curl code in neither list is final, because nothing here says that a repeat would end
        // differently.
        return {Verdict::Done, words};
    }
    long s = o.status;
    if (s == 401) return {Verdict::RenewAndRepeatOnce, statusReason(o)};
    // A 403 with any other reason falls through to Done at the end: it is a lasting refusal, not a
    // matter of pace.
    if (s == 429 || (s == 403 && isRateLimitReason(o.errorReason)))
        return {Verdict::Repeat, statusReason(o)};
    // A 503 that names when to come back says the request was not taken, as a
    // 429 does; other server failures may come after the request took effect.
    if (s == 503 && o.retryAfterSeconds >= 0) return {Verdict::Repeat, statusReason(o)};
    if (s == 500 || s == 502 || s == 503 || s == 504)
        return {Verdict::RepeatIfUnapplied, statusReason(o)};
    // Successes and lasting failures such as 404 both end here; the reason stays empty for a
    // status below 400.
    return {Verdict::Done, s >= 400 ? statusReason(o) : ""};
}

double BackoffSeconds(const RetrySettings& settings, int repeat) {
    // ldexp gives the power of two as a double, so a high repeat number cannot overflow an
    // integer. With the default settings repeats 1, 2 and 3 wait 1, 2 and 4 seconds, repeat 6
    // waits 32, and repeat 7 would wait 64 but is cut to 32.
    double wait = settings.firstDelaySeconds * std::ldexp(1.0, repeat < 1 ? 0 : repeat - 1);
    return wait < settings.longestDelaySeconds ? wait : settings.longestDelaySeconds;
}

namespace {
class SystemEnvironment : public RetryEnvironment {
  public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    double jitter(double bound) override {
        if (bound <= 0) return 0;
        // Each draw changes the generator's state, and all threads use the same environment, so
        // the draws must take turns.
        std::lock_guard<std::mutex> guard(lock_);
        return std::uniform_real_distribution<double>(0, bound)(random_);
    }
    void log(const std::string& line) override { LogWarning("%s", line.c_str()); }

  private:
    std::mutex lock_;
    std::mt19937 random_{std::random_device{}()};
};

// The wait before the next repeat, or a negative value with why there is none.
double nextWait(const RetrySettings& settings, RetryEnvironment& env, const AttemptOutcome& o,
                int attempts, double started, std::string& refusal) {
    // attempts counts those already made: with tries = 6 the sixth failure is refused here, which
    // leaves at most five repeats.
    if (attempts >= settings.tries) {
        refusal = std::to_string(attempts) + (attempts == 1 ? " try" : " tries");
        return -1;
    }
    // A Retry-After replaces the computed wait and gets no jitter, so even 0 is taken as asked.
    // Otherwise attempts serves as the repeat number: it is 1 after the first attempt, which gives
    // the first delay.
    double wait = o.retryAfterSeconds >= 0
                      ? o.retryAfterSeconds
                      : BackoffSeconds(settings, attempts) + env.jitter(settings.jitterSeconds);
    double elapsed = env.now() - started;
    // Checked before sleeping, so a hopeless wait is not begun: with a budget of 120 s and 100 s
    // gone, a wait of 15 s is allowed and one of 30 s refused.
    if (elapsed + wait > settings.budgetSeconds) {
        refusal = "a wait of " + seconds(wait) + " would pass the budget of " +
                  seconds(settings.budgetSeconds);
        return -1;
    }
    return wait;
}
} // namespace

void RetryEnvironment::sleepUnless(double seconds, const std::function<bool()>& interrupted) {
    while (seconds > 0 && !interrupted()) {
        // Short slices bound how late an interruption is noticed; a wait of 0.12 s runs as 0.05,
        // 0.05 and about 0.02.
        double slice = seconds < 0.05 ? seconds : 0.05;
        sleep(slice);
        seconds -= slice;
    }
}

RetryEnvironment& SystemRetryEnvironment() {
    // Built on the first call; the language makes that initialization safe when several threads
    // arrive together.
    static SystemEnvironment environment;
    return environment;
}

RetryReport RunWithRetries(const RetrySettings& settings, RetryEnvironment& env,
                           const RetryHooks& hooks) {
    RetryReport report;
    double started = env.now();
    for (;;) {
        AttemptOutcome outcome = hooks.attempt();
        report.attempts++;
        report.last = JudgeAttempt(outcome);
        const std::string& reason = report.last.reason;
        switch (report.last.verdict) {
        case Verdict::Done:
            return report;
        case Verdict::RenewAndRepeatOnce:
            // One renewal per run: the flag is set before the hook is called and never cleared, so
            // a later 401 is final even when other failures came between.
            if (report.renewed || !hooks.renew) return report;
            report.renewed = true;
            env.log("renewing the access token for " + hooks.what + ": " + reason);
            if (!hooks.renew()) return report;
            // The server refused the request, so the hook is told that nothing can have taken
            // effect. The continue goes straight to the next attempt, past the wait and the checks
            // of tries and time, though the attempt stays counted.
            if (hooks.beforeRepeat && !hooks.beforeRepeat(false)) return report;
            continue;
        case Verdict::RepeatIfUnapplied:
            // When the hook exists, the decision is left to its call at the end of the loop, after
            // the wait.
            if (!hooks.idempotent && !hooks.beforeRepeat) {
                env.log("not repeating " + hooks.what + ": " + reason +
                        " (it may have taken effect)");
                return report;
            }
            break;
        case Verdict::Repeat:
            break;
        }
        // Asked before the wait is worked out, so the caller does not sleep for a repeat that
        // cannot help.
        if (hooks.stopRepeats && hooks.stopRepeats()) {
            env.log("not repeating " + hooks.what + ": " + reason +
                    " (no answer from the drive for a while)");
            return report;
        }
        std::string refusal;
        double wait = nextWait(settings, env, outcome, report.attempts, started, refusal);
        if (wait < 0) {
            env.log("giving up on " + hooks.what + ": " + reason + " (" + refusal + ")");
            return report;
        }
        env.log("retrying " + hooks.what + " in " + seconds(wait) +
                (outcome.retryAfterSeconds >= 0 ? " as the server asked" : "") + " (try " +
                std::to_string(report.attempts + 1) + " of " + std::to_string(settings.tries) +
                "): " + reason);
        if (hooks.cancelled) {
            env.sleepUnless(wait, hooks.cancelled);
            // sleepUnless does not tell why it ended, so the hook is asked again before
            // beforeRepeat may do any work.
            if (hooks.cancelled()) return report;
        } else {
            env.sleep(wait);
        }
        bool mayHaveTakenEffect = report.last.verdict == Verdict::RepeatIfUnapplied;
        if (hooks.beforeRepeat && !hooks.beforeRepeat(mayHaveTakenEffect)) return report;
    }
}
