#pragma once
// The retry policy of the request path: which failed attempts are repeated, how
// long to wait before each repeat, and the budget of tries and time that bounds
// them. The rules are pure; the loop takes its clock, waits, randomness and log
// from a RetryEnvironment, so tests run it on made-up time.
#include <functional>
#include <string>

struct RetrySettings {
    int tries = 6;                   // attempts in all, the first one included
    double budgetSeconds = 120;      // no repeat starts later than this after the first attempt
    double firstDelaySeconds = 1;    // the wait before the first repeat; doubles for each next one
    double longestDelaySeconds = 32; // no computed wait is longer
    double jitterSeconds = 1;        // a random 0 to jitter is added to each computed wait
};

// How one attempt ended, as far as the policy cares.
struct AttemptOutcome {
    int curlCode = 0;              // libcurl's result code; 0 when the transfer completed
    long status = 0;               // the HTTP status; 0 when none arrived
    std::string errorReason;       // the first "reason" of an error reply, or ""
    bool stalled = false;          // ended by the stall limit (no progress for too long)
    double retryAfterSeconds = -1; // the reply's Retry-After; negative when it had none
};

enum class Verdict {
    Done,               // an answer no repeat can change: a success or a lasting failure
    Repeat,             // transient, and the request cannot have taken effect
    RepeatIfUnapplied,  // transient, but the request may have taken effect
    RenewAndRepeatOnce, // 401: the access token is no longer good
};

struct Judgement {
    Verdict verdict = Verdict::Done;
    std::string reason; // for the log: "503 backendError", "stalled", "connection refused" ...
};

// The policy's table: what an attempt's outcome calls for.
Judgement JudgeAttempt(const AttemptOutcome& outcome);

// The wait before repeat number n (1 for the first repeat) without jitter:
// first delay times 2^(n-1), at most the longest delay.
double BackoffSeconds(const RetrySettings& settings, int repeat);

// Time, waits, randomness and the log of the retry loop. Shared by every thread
// that makes requests, so implementations are thread-safe.
class RetryEnvironment {
  public:
    virtual ~RetryEnvironment() = default;
    virtual double now() = 0; // seconds on a monotonic clock
    virtual void sleep(double seconds) = 0;
    // Sleeps as sleep does, but ends early (within about 50 ms) once
    // interrupted() is true.
    virtual void sleepUnless(double seconds, const std::function<bool()>& interrupted);
    virtual double jitter(double bound) = 0; // uniformly in [0, bound]
    virtual void log(const std::string& line) = 0;
};

// The steady clock, real sleeps, a random generator and the program's log.
RetryEnvironment& SystemRetryEnvironment();

struct RetryHooks {
    // Runs one attempt and tells how it ended.
    std::function<AttemptOutcome()> attempt;
    // After a 401: renews the access token for the next attempt; false when it
    // cannot. Null: a 401 is final.
    std::function<bool()> renew;
    // Runs before every repeat and may adjust the request; false ends the
    // retries with the last outcome. mayHaveTakenEffect is true after a failure
    // that the server may have acted on. A request that is not idempotent is
    // repeated after such a failure only when this hook exists and agrees: it
    // has checked that the first attempt left nothing behind.
    std::function<bool(bool mayHaveTakenEffect)> beforeRepeat;
    bool idempotent = true;
    // True once the caller no longer wants the answer: waits end early and no
    // repeat follows. Null: never.
    std::function<bool()> cancelled;
    // True when no repeat can help now (the servers are known to be
    // unreachable): checked before each repeat. Null: never.
    std::function<bool()> stopRepeats;
    std::string what; // "GET /drive/v2/files": how the log names the request
};

struct RetryReport {
    int attempts = 0;
    Judgement last; // of the last attempt
    bool renewed = false;
};

// Runs attempts until one is Done, the request may not be repeated, or the
// budget of tries or time is spent. Every repeat is logged with its reason and
// its wait; so is giving up on a transient failure.
RetryReport RunWithRetries(const RetrySettings& settings, RetryEnvironment& environment,
                           const RetryHooks& hooks);
