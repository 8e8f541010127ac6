#pragma once
// Whether the drive's servers can be reached, as the request path last saw it.
// One object is shared by every HTTP handle of a back-end (the task process's,
// the transfer threads', the change feed's); thread-safe.
//
// Attempts that get no reply at all (no connection, nothing received before
// the stall limit) count against the servers; any reply, whatever its status,
// counts for them. After failuresToGoOffline such attempts in a row the servers
// are offline: the request path then stops repeating, and each later request
// makes one short attempt (offlineLimits), so that a call needing the servers
// fails within seconds while whatever is known is still answered. The first
// reply brings them back. Each change is logged once.
#include "backend/retry_policy.h"

#include <functional>
#include <mutex>
#include <string>

struct AttemptOutcome;

struct ReachLimits {
    int failuresToGoOffline = 3;
    double offlineConnectSeconds = 3; // the connect time-out of an attempt while offline
    double offlineStallSeconds = 5;   // its stall limit
};

class ServerReach {
  public:
    using Limits = ReachLimits;

    // Wall-clock seconds since the epoch; null: the system clock.
    using WallClock = std::function<double()>;
    // log receives the two lines that tell the user; null drops them. The
    // servers count as online from the moment this is made.
    explicit ServerReach(std::function<void(const std::string&)> log = nullptr, Limits limits = {},
                         WallClock clock = nullptr);

    bool offline() const;
    const Limits& limits() const { return limits_; }
    // Counts one finished attempt: a reply of any status, no reply at all, or
    // neither (an attempt ended by its caller, a request never sent).
    void record(const AttemptOutcome& outcome);
    // The reason of the failure that made the servers offline ("" when online).
    std::string why() const;
    // When the servers last went offline or came back (or when this was made),
    // in wall-clock seconds.
    double since() const;

  private:
    mutable std::mutex lock_;
    std::function<void(const std::string&)> log_;
    Limits limits_;
    int failuresInRow_ = 0;
    bool offline_ = false;
    std::string why_;
    WallClock clock_;
    double since_ = 0;
};

// What an attempt's outcome says about the servers: they answered, no reply
// came (no connection, a stall before any status), or it says nothing of them
// (the caller ended the transfer, the request could not be sent).
enum class ReachEvidence { Answered, NoReply, None };
ReachEvidence ReachEvidenceOf(const AttemptOutcome& outcome);
