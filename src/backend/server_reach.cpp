/*
 * Sorts the outcome of each finished HTTP attempt into evidence for or against the servers, and
 * turns a run of failures into an offline state. After construction only record() changes that
 * state; offline(), why() and since() each take the mutex on their own, so two calls in a row may
 * straddle a change.
 */
#include "backend/server_reach.h"

#include <chrono>
#include <curl/curl.h>

ReachEvidence ReachEvidenceOf(const AttemptOutcome& o) {
    // A status outweighs whatever ended the transfer: a 200 whose body then broke off with
    // CURLE_RECV_ERROR still counts as an answer.
    if (o.status > 0) return ReachEvidence::Answered;
    // Tested before the switch because a stall ended from the progress callback carries
    // CURLE_ABORTED_BY_CALLBACK, which the default case takes for no evidence.
    if (o.stalled) return ReachEvidence::NoReply;
    switch (o.curlCode) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return ReachEvidence::NoReply;
    default:
        // CURLE_OK with no status cannot happen; a write or read callback that
        // ended the transfer, a bad argument or a refused certificate say
        // nothing of whether the servers are up.
        return ReachEvidence::None;
    }
}

ServerReach::ServerReach(std::function<void(const std::string&)> log, Limits limits,
                         WallClock clock)
    : log_(std::move(log)), limits_(limits), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    since_ = clock_();
}

double ServerReach::since() const {
    std::lock_guard<std::mutex> guard(lock_);
    return since_;
}

bool ServerReach::offline() const {
    std::lock_guard<std::mutex> guard(lock_);
    return offline_;
}

std::string ServerReach::why() const {
    std::lock_guard<std::mutex> guard(lock_);
    return why_;
}

void ServerReach::record(const AttemptOutcome& outcome) {
    std::string line;
    {
        std::lock_guard<std::mutex> guard(lock_);
        switch (ReachEvidenceOf(outcome)) {
        case ReachEvidence::None:
            // Leaves the count as it is: with a limit of 3, NoReply, None, NoReply, NoReply goes
            // offline at the last.
            return;
        case ReachEvidence::Answered:
            failuresInRow_ = 0;
            if (offline_) {
                offline_ = false;
                why_.clear();
                since_ = clock_();
                line = "the drive can be reached again";
            }
            break;
        case ReachEvidence::NoReply:
            // Failures while already offline only raise the count, so why_ and since_ keep
            // describing the change itself.
            if (++failuresInRow_ >= limits_.failuresToGoOffline && !offline_) {
                offline_ = true;
                since_ = clock_();
                why_ = outcome.stalled
                           ? "no answer"
                           : curl_easy_strerror(static_cast<CURLcode>(outcome.curlCode));
                line = "the drive cannot be reached (" + why_ +
                       "): what is known is answered, and what needs the drive fails, until it "
                       "answers again";
            }
            break;
        }
    }
    // Runs after the lock is released, so that log_ may itself call offline() or why(): the mutex
    // is not recursive.
    if (!line.empty() && log_) log_(line);
}
