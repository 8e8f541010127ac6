/*
 * Judges each progress report: cancellation comes first, then changed byte counts, then the time
 * since the last change.
 */
#include "backend/stall_watch.h"

bool StallWatch::keepGoing(double now, int64_t received, int64_t sent) {
    if (cancelled_ != nullptr && *cancelled_ && (*cancelled_)()) return false;
    // Both counts start at -1, so a first report of 0 bytes restarts the limit.
    if (received != received_ || sent != sent_) {
        received_ = received;
        sent_ = sent;
        lastProgress_ = now;
        return true;
    }
    if (now - lastProgress_ <= limit_) return true;
    stalled_ = true;
    return false;
}
