// The retry policy: which outcomes are repeated, the waits between attempts
// on made-up time, Retry-After, the budget of tries and time, 401 and renewal,
// and requests that must not run twice.
#include "backend/http_layer.h"
#include "backend/reply_text.h"
#include "backend/retry_policy.h"
#include "backend/server_reach.h"
#include "backend/stall_watch.h"
#include "support/scripted_server.h"
#include "support/virtual_time.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

// Tests the retry code from the single decision up to whole requests. The helpers here build
// attempt outcomes, which are first judged one by one, then played as scripts through
// RunWithRetries on a clock that only records its waits. The stall limit and the record of whether
// the servers can be reached are checked on given times in the same way. The last test sends real
// requests to local servers, where retries and reach work together: enough failures in a row cut
// the retries short. A negative Retry-After stands for none, so 0 is a real value.
AttemptOutcome status(long code, const char* reason = "", double retryAfter = -1) {
    AttemptOutcome o;
    o.status = code;
    o.errorReason = reason;
    o.retryAfterSeconds = retryAfter;
    return o;
}
AttemptOutcome curlFailure(CURLcode code) {
    AttemptOutcome o;
    o.curlCode = code;
    return o;
}
// A stall reaches curl as an abort by the callback, the same code as a cancelled transfer; only
// the flag tells them apart, and the table below expects a repeat for one and none for the other.
AttemptOutcome stall() {
    AttemptOutcome o = curlFailure(CURLE_ABORTED_BY_CALLBACK);
    o.stalled = true;
    return o;
}

TEST(RetryPolicy, WhatEachOutcomeCallsFor) {
    using V = Verdict;
    // Repeat is for outcomes where the request was turned away or never got through,
    // RepeatIfUnapplied for those where it may have been carried out. A 403 is decided by its
    // reason. A 503 with a Retry-After, even 0, moves to Repeat, while a 500 with one does not.
    struct Case {
        AttemptOutcome outcome;
        Verdict verdict;
        const char* reason;
    } cases[] = {
        {status(200), V::Done, ""},
        {status(206), V::Done, ""},
        {status(308), V::Done, ""},
        {status(400, "invalid"), V::Done, "400 invalid"},
        {status(401, "authError"), V::RenewAndRepeatOnce, "401 authError"},
        {status(403, "userRateLimitExceeded"), V::Repeat, "403 userRateLimitExceeded"},
        {status(403, "rateLimitExceeded"), V::Repeat, "403 rateLimitExceeded"},
        {status(403, "storageQuotaExceeded"), V::Done, "403 storageQuotaExceeded"},
        {status(403), V::Done, "403"},
        {status(404, "notFound"), V::Done, "404 notFound"},
        {status(429, "rateLimitExceeded"), V::Repeat, "429 rateLimitExceeded"},
        {status(429), V::Repeat, "429"},
        {status(500, "backendError"), V::RepeatIfUnapplied, "500 backendError"},
        {status(502), V::RepeatIfUnapplied, "502"},
        {status(503), V::RepeatIfUnapplied, "503"},
        {status(503, "backendError", 0), V::Repeat, "503 backendError"},
        {status(503, "", 30), V::Repeat, "503"},
        {status(500, "", 30), V::RepeatIfUnapplied, "500"},
        {status(504), V::RepeatIfUnapplied, "504"},
        {status(501), V::Done, "501"},
        {curlFailure(CURLE_COULDNT_CONNECT), V::Repeat, "no connection: "},
        {curlFailure(CURLE_COULDNT_RESOLVE_HOST), V::Repeat, "no connection: "},
        {curlFailure(CURLE_OPERATION_TIMEDOUT), V::Repeat, "no connection: "},
        {curlFailure(CURLE_RECV_ERROR), V::RepeatIfUnapplied, "connection lost: "},
        {curlFailure(CURLE_GOT_NOTHING), V::RepeatIfUnapplied, "connection lost: "},
        {curlFailure(CURLE_PARTIAL_FILE), V::RepeatIfUnapplied, "connection lost: "},
        {curlFailure(CURLE_SEND_ERROR), V::RepeatIfUnapplied, "connection lost: "},
        {stall(), V::RepeatIfUnapplied, "stalled"},
        {curlFailure(CURLE_ABORTED_BY_CALLBACK), V::Done, ""},
        {curlFailure(CURLE_WRITE_ERROR), V::Done, ""},
        {curlFailure(CURLE_PEER_FAILED_VERIFICATION), V::Done, ""},
        {curlFailure(CURLE_BAD_FUNCTION_ARGUMENT), V::Done, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outcome.status) + " / curl " +
                     std::to_string(c.outcome.curlCode) + " " + c.outcome.errorReason);
        Judgement j = JudgeAttempt(c.outcome);
        EXPECT_EQ(c.verdict, j.verdict);
        // Position 0 means the reason begins with the expected text; whatever follows "no
        // connection: " or "connection lost: " is left open.
        EXPECT_EQ(0u, j.reason.find(c.reason)) << j.reason;
    }
}

TEST(RetryPolicy, BackoffDoublesUpToTheLongestDelay) {
    RetrySettings s;
    s.firstDelaySeconds = 1;
    s.longestDelaySeconds = 32;
    // The delay before repeat n is 2^(n-1) s: n = 6 gives 32, and n = 7 would give 64 but is held
    // at the longest delay.
    double expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(expected[n - 1], BackoffSeconds(s, n)) << n;
}

// One run of the loop: first what goes in, then what must come out. The rows are filled by
// position, so a new field belongs at the end or every row has to change.
struct LoopCase {
    const char* name;
    std::vector<AttemptOutcome> script; // the last one repeats when the loop asks for more
    bool idempotent = true;
    bool renewal = false;   // a renew hook exists
    bool renewWorks = true; // and succeeds
    // When set, the hook must be asked exactly once and be told that the request may have taken
    // effect, so it suits only scripts with a single doubtful failure.
    int check = -1;         // beforeRepeat: -1 none, 0 refuses, 1 agrees
    double budgetSeconds = 120;
    int attempts;
    // The exact waits in order. A repeat after a renewed token has none, so this can be shorter
    // than attempts - 1.
    std::vector<double> waits;
    int renewals = 0;
    const char* logged = nullptr; // a line containing this was logged
};

TEST(RetryPolicy, TheLoopOnMadeUpTime) {
    AttemptOutcome ok = status(200);
    // Without a Retry-After this is a doubtful outcome, repeated in the rows below because those
    // requests are idempotent.
    AttemptOutcome busy = status(503, "backendError");
    // Nothing was sent on a refused connection, so even a request that must not run twice may be
    // repeated after it.
    AttemptOutcome refused = curlFailure(CURLE_COULDNT_CONNECT);
    // A wait is the backoff plus the fixed 0.5 s of jitter: 1.5, 2.5, 4.5, 8.5, 16.5. A
    // Retry-After is taken as it is, 7 staying 7. With a budget of 10 s the first three waits make
    // 8.5 s and the next would reach 17, so the loop stops after four attempts. In the last row
    // the wait comes before the check that refuses, hence one wait but a single attempt.
    LoopCase cases[] = {
        {"a success is not repeated", {ok}, true, false, true, -1, 120, 1, {}},
        {"a lasting refusal is not repeated",
         {status(404, "notFound")},
         true,
         false,
         true,
         -1,
         120,
         1,
         {}},
        {"503 then success: one wait of 1 s and half the jitter",
         {busy, ok},
         true,
         false,
         true,
         -1,
         120,
         2,
         {1.5},
         0,
         "retrying GET /x in 1.5 s (try 2 of 6): 503 backendError"},
        {"the waits double",
         {busy, busy, busy, busy, busy, ok},
         true,
         false,
         true,
         -1,
         120,
         6,
         {1.5, 2.5, 4.5, 8.5, 16.5}},
        {"six failures spend the tries",
         {busy},
         true,
         false,
         true,
         -1,
         120,
         6,
         {1.5, 2.5, 4.5, 8.5, 16.5},
         0,
         "giving up on GET /x: 503 backendError (6 tries)"},
        {"Retry-After sets the wait",
         {status(429, "rateLimitExceeded", 7), ok},
         true,
         false,
         true,
         -1,
         120,
         2,
         {7},
         0,
         "in 7.0 s as the server asked"},
        {"the budget of time ends the retries",
         {busy},
         true,
         false,
         true,
         -1,
         10,
         4,
         {1.5, 2.5, 4.5},
         0,
         "would pass the budget of 10.0 s"},
        {"a Retry-After past the budget is not waited for",
         {status(429, "", 300)},
         true,
         false,
         true,
         -1,
         120,
         1,
         {}},
        {"a stall is repeated", {stall(), ok}, true, false, true, -1, 120, 2, {1.5}, 0, "stalled"},
        {"401 renews the token once and repeats at once",
         {status(401, "authError"), ok},
         true,
         true,
         true,
         -1,
         120,
         2,
         {},
         1,
         "renewing the access token for GET /x: 401 authError"},
        {"a second 401 stands", {status(401)}, true, true, true, -1, 120, 2, {}, 1},
        {"401 without a way to renew stands", {status(401)}, true, false, true, -1, 120, 1, {}},
        {"a failed renewal ends it", {status(401), ok}, true, true, false, -1, 120, 1, {}, 1},
        {"not idempotent: a 500 may have taken effect",
         {status(500), ok},
         false,
         false,
         true,
         -1,
         120,
         1,
         {},
         0,
         "not repeating GET /x: 500 (it may have taken effect)"},
        {"not idempotent: a refused connection sent nothing",
         {refused, ok},
         false,
         false,
         true,
         -1,
         120,
         2,
         {1.5}},
        {"not idempotent: a rate limit refused it",
         {status(403, "userRateLimitExceeded"), ok},
         false,
         false,
         true,
         -1,
         120,
         2,
         {1.5}},
        {"not idempotent: repeated once checked",
         {status(500), ok},
         false,
         false,
         true,
         1,
         120,
         2,
         {1.5}},
        {"a check that finds the effect stops",
         {status(500), ok},
         false,
         false,
         true,
         0,
         120,
         1,
         {1.5}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each row, since waits and log lines pile up in it; 0.5 fixes the jitter
        // so that waits can be compared exactly.
        VirtualTime time(0.5);
        // Only the budget varies; the six tries and the delays from 1 s are the defaults, so
        // changing those defaults changes the expected rows.
        RetrySettings settings;
        settings.budgetSeconds = c.budgetSeconds;
        size_t next = 0;
        int renewals = 0;
        std::vector<bool> checks;
        RetryHooks hooks;
        hooks.what = "GET /x";
        hooks.idempotent = c.idempotent;
        hooks.attempt = [&] {
            // Past the end of the script the last outcome is played again, which is how a single
            // 503 fills all six tries.
            const AttemptOutcome& o = c.script[next < c.script.size() ? next : c.script.size() - 1];
            next++;
            return o;
        };
        // Without a renewal the hook stays empty, and an empty hook is how the loop learns that a
        // 401 can't be cured.
        if (c.renewal)
            hooks.renew = [&] {
                renewals++;
                return c.renewWorks;
            };
        // Left empty for -1; the loop must then give up on a doubtful outcome of a request that is
        // not idempotent.
        if (c.check >= 0)
            hooks.beforeRepeat = [&](bool mayHaveTakenEffect) {
                // The argument is kept so the test can see both what the hook was told and how
                // often it was called.
                checks.push_back(mayHaveTakenEffect);
                return c.check == 1;
            };
        RetryReport report = RunWithRetries(settings, time, hooks);
        EXPECT_EQ(c.attempts, report.attempts);
        EXPECT_EQ(c.waits, time.waits());
        EXPECT_EQ(c.renewals, renewals);
        if (c.check >= 0) {
            // A vector with one element: a second call, or a call that reports no possible effect,
            // fails here.
            EXPECT_EQ(std::vector<bool>{true}, checks);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(time.logged(c.logged)) << ::testing::PrintToString(time.lines());
        }
        size_t repeats = c.waits.size();
        size_t retryLines = 0;
        // Counts the lines that begin with "retrying". A renewal logs "renewing" and has no wait,
        // so it stays out of both sides of the comparison.
        for (const std::string& line : time.lines()) retryLines += line.rfind("retrying", 0) == 0;
        EXPECT_EQ(repeats, retryLines) << "every wait is logged with its reason";
    }
}

} // namespace

// --- The stall limit of an attempt: what counts as progress ---
TEST(StallWatch, WhatResetsTheLimitAndWhatEndsTheAttempt) {
    // One progress report as curl would give it: the time in seconds and the running totals of
    // bytes each way, not the bytes since the last report.
    struct Report {
        double at;
        int64_t received, sent;
    };
    // Silence must exceed the limit: 10 s exactly goes on, 10.5 s ends it. The limit runs from the
    // last change in either total, so bytes at 9 allow 18 but not 19.5. A total that falls, from 7
    // back to 0, is a change too and starts the limit again.
    struct {
        const char* name;
        std::vector<Report> reports; // limit 10 s, the attempt starts at 0
        bool cancelled;
        int endsAt; // index of the report that ends the attempt, -1: none
        bool stalled;
    } cases[] = {
        {"no byte either way for the limit: still going",
         {{0, 0, 0}, {10, 0, 0}},
         false,
         -1,
         false},
        {"no byte either way past the limit: stalled", {{0, 0, 0}, {10.5, 0, 0}}, false, 1, true},
        {"the first report counts as progress", {{10.5, 0, 0}, {20, 0, 0}}, false, -1, false},
        {"bytes received reset the limit", {{0, 0, 0}, {9, 5, 0}, {18, 5, 0}}, false, -1, false},
        {"bytes sent reset the limit", {{0, 0, 0}, {9, 0, 5}, {18, 0, 5}}, false, -1, false},
        {"after the last byte the limit runs again",
         {{0, 0, 0}, {9, 5, 0}, {19.5, 5, 0}},
         false,
         2,
         true},
        {"a count that starts over (a redirect) is progress",
         {{0, 0, 0}, {9, 7, 0}, {18, 0, 0}, {27, 0, 0}},
         false,
         -1,
         false},
        {"a cancelled attempt ends at the next report, not stalled", {{0, 1, 0}}, true, 0, false},
    };
    for (const auto& c : cases) {
        // The watch receives the address of this function, so it is declared first and outlives
        // the watch.
        std::function<bool()> cancelled = [&] { return c.cancelled; };
        StallWatch watch(10, 0, &cancelled);
        int endedAt = -1;
        // Stops at the first report that is refused, as a transfer would; endedAt keeps its index,
        // or -1 if every report was accepted.
        for (size_t i = 0; i < c.reports.size() && endedAt < 0; ++i)
            if (!watch.keepGoing(c.reports[i].at, c.reports[i].received, c.reports[i].sent))
                endedAt = static_cast<int>(i);
        EXPECT_EQ(c.endsAt, endedAt) << c.name;
        // A cancelled attempt must not count as stalled, because a stall may be repeated and a
        // cancellation may not.
        EXPECT_EQ(c.stalled, watch.stalled()) << c.name;
    }
}

// --- Whether the servers can be reached ---
namespace {

TEST(ServerReach, WhatAnAttemptSaysOfTheServers) {
    // Any HTTP status shows that a server answered, even a 503. Failures on the way to a reply are
    // NoReply. Errors that arise on the caller's side say nothing about the servers and give None,
    // so they can't push the state either way.
    struct {
        const char* name;
        AttemptOutcome outcome;
        ReachEvidence evidence;
    } cases[] = {
        {"a success", status(200), ReachEvidence::Answered},
        {"an error status is an answer", status(503, "backendError"), ReachEvidence::Answered},
        {"connection refused", curlFailure(CURLE_COULDNT_CONNECT), ReachEvidence::NoReply},
        {"no such host", curlFailure(CURLE_COULDNT_RESOLVE_HOST), ReachEvidence::NoReply},
        {"connect time-out", curlFailure(CURLE_OPERATION_TIMEDOUT), ReachEvidence::NoReply},
        {"a stall with no status", stall(), ReachEvidence::NoReply},
        {"an empty reply", curlFailure(CURLE_GOT_NOTHING), ReachEvidence::NoReply},
        {"the caller ended the transfer", curlFailure(CURLE_WRITE_ERROR), ReachEvidence::None},
        {"a request that could not be sent", curlFailure(CURLE_BAD_FUNCTION_ARGUMENT),
         ReachEvidence::None},
    };
    for (const auto& c : cases) EXPECT_EQ(ReachEvidenceOf(c.outcome), c.evidence) << c.name;
}

TEST(ServerReach, OfflineAfterFailuresInARowBackAtTheFirstAnswer) {
    // The answer is a 500 on purpose: coming back needs a reply, not a success.
    AttemptOutcome none = curlFailure(CURLE_COULDNT_CONNECT), answer = status(500),
                   ended = curlFailure(CURLE_WRITE_ERROR);
    // Three NoReply outcomes in a row switch to offline, and one answer resets the count or
    // switches back. An ended transfer neither counts nor resets: with it in third place the third
    // failure falls at second 4, so since is 4. While the state has never changed, since stays 0.
    struct {
        const char* name;
        std::vector<AttemptOutcome> outcomes;
        bool offline;
        double since; // of the last change; each outcome comes a second after the one before
        std::vector<std::string> logged; // the start of each line, in order
    } cases[] = {
        {"two failures are not enough", {none, none}, false, 0, {}},
        {"three in a row", {none, none, none}, true, 3, {"the drive cannot be reached ("}},
        {"an answer between starts the count again",
         {none, none, answer, none, none},
         false,
         0,
         {}},
        {"an ended transfer counts for nothing",
         {none, none, ended, none},
         true,
         4,
         {"the drive cannot be reached ("}},
        {"told once however long it lasts",
         {none, none, none, none, none, none},
         true,
         3,
         {"the drive cannot be reached ("}},
        {"the first answer brings it back, told once",
         {none, none, none, answer, answer},
         false,
         4,
         {"the drive cannot be reached (", "the drive can be reached again"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        double now = 0;
        // The clock is passed in and reads now, so the time of a change is exact and the test
        // doesn't sleep.
        ServerReach reach([&](const std::string& line) { lines.push_back(line); }, {},
                          [&] { return now; });
        for (const AttemptOutcome& o : c.outcomes) {
            // Advanced before the outcome is recorded, which puts the first outcome at second 1
            // and the third at second 3.
            now += 1;
            reach.record(o);
        }
        EXPECT_EQ(reach.offline(), c.offline) << c.name;
        EXPECT_EQ(reach.since(), c.since) << c.name;
        // Ends the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(lines.size(), c.logged.size()) << c.name;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.logged[i], 0), 0u) << c.name << ": " << lines[i];
    }
}

// Through the request path: a server that is gone costs the first request a
// few attempts, later ones a single one without waits, until it answers again.
TEST(ServerReach, TheRequestPathFailsFastWhileTheServersAreDown) {
    // The address is taken from a server that ends with the inner block, so it was valid but
    // nobody listens there any more and connections are refused.
    std::string goneUrl;
    {
        ScriptedServer gone([](const httplib::Request&, httplib::Response&) {});
        goneUrl = gone.baseUrl() + "/x";
    }
    ScriptedServer up([](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // Waits between attempts are only recorded on this clock, so the retries take no real time,
    // and its log can be searched afterwards.
    auto time = std::make_shared<VirtualTime>();
    HttpSettings settings;
    settings.environment = time;
    std::vector<std::string> told;
    // Shared with the handle through the settings, so the state lasts from one request to the next
    // and the test can read it too.
    settings.reach =
        std::make_shared<ServerReach>([&](const std::string& l) { told.push_back(l); });
    HttpHandle handle(settings);
    cReplyText reply;

    HttpResult first = runRequestOn(handle, reply, HttpRequest::get(goneUrl, {}));
    EXPECT_FALSE(first.completed);
    // The third refused connection turns the state to offline, which ends the loop before the six
    // tries that the policy alone would allow.
    EXPECT_EQ(first.attempts, 3) << "the retries stop once the servers are known to be down";
    EXPECT_TRUE(time->logged("not repeating GET /x")) << "and the log says why";

    // Drops the waits of the first request, so the empty list expected below speaks for the second
    // one alone.
    time->clear();
    HttpResult second = runRequestOn(handle, reply, HttpRequest::get(goneUrl, {}));
    // Being offline doesn't block a request: one attempt still goes out, and that is how a
    // returning server is noticed.
    EXPECT_EQ(second.attempts, 1);
    EXPECT_TRUE(time->waits().empty());

    // The other server answers on the same handle, and this single reply is enough to leave the
    // offline state.
    HttpResult back = runRequestOn(handle, reply, HttpRequest::get(up.baseUrl() + "/y", {}));
    EXPECT_TRUE(back.succeeded());
    EXPECT_FALSE(settings.reach->offline());
    // One line for going offline and one for coming back; the second failed request must add none.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "the drive can be reached again");
}
} // namespace
