#include "handler/drive_poll.h"

#include "handler/handler_process.h"
#include "platform/dos_records.h"
#include "volume/trash_folder.h"
#include "volume/volume_quota.h"
#include "volume/write_back.h"

#include <cmath>

namespace {
// Logs a failure to read the feed once, until a read succeeds again.
void feedFailed(cCloudHandler& h, const std::string& what) {
    if (!h.changeFeedFailing)
        h.logLine(what + "; changes made elsewhere show once it can be read again");
    h.changeFeedFailing = true;
}

void feedRecovered(cCloudHandler& h) {
    if (h.changeFeedFailing) h.logLine("the drive's change feed can be read again");
    h.changeFeedFailing = false;
}

double pollSecondsOf(HandlerState& state) {
    std::lock_guard<std::mutex> guard(state.hostLock);
    return state.pollSeconds;
}

double now(HandlerState& state) {
    std::lock_guard<std::mutex> guard(state.hostLock);
    return state.pollClock();
}

// Applies what read brought and schedules the next timed read.
void applyRead(HandlerState& state, cCloudHandler& h, const ChangeRead& read, TaskCommand& cmd) {
    FeedSchedule& feed = state.feed;
    std::vector<ShownChange> shown;
    int32_t count = 0;
    for (const ChangePage& page : read.pages) {
        std::vector<ShownChange> applied = applyDriveChanges(h, page.changes);
        shown.insert(shown.end(), applied.begin(), applied.end());
        count += static_cast<int32_t>(page.changes.size());
    }
    std::string next = NextChangeToken(read);
    if (!next.empty()) h.changeToken = next;
    for (const std::string& line : read.logLines) h.logLine(line);
    h.logLeftOut(kChangeLeftOut, read.leftOut);
    {
        std::lock_guard<std::mutex> guard(state.hostLock);
        feed.lastReadAt = state.wallClock();
    }
    feed.lastFailure = read.ok ? "" : read.why;
    if (read.ok) {
        feedRecovered(h);
        feed.failuresInRow = 0;
        feed.retryAt = 0;
    } else {
        feed.failuresInRow++;
        feed.retryAt = now(state) + FeedBackoffSeconds(pollSecondsOf(state), feed.failuresInRow);
        feedFailed(h, "the drive's change feed could not be read (" + read.why + ")");
    }
    if (!shown.empty()) {
        std::lock_guard<std::mutex> guard(state.hostLock);
        if (state.changeSink) state.changeSink(shown);
    }
    RefreshQuota(h, count > 0);
    // What the trash holds may have changed with any change: it is read again.
    if (count > 0) forgetTrash(h);
    cmd.result = read.ok ? count : -1;
    cmd.error = read.ok ? 0 : ERROR_DISK_NOT_VALIDATED;
    // Counted once applied whole, changes and sink included: PollAndWait ends
    // on this count.
    state.feedReadsDone++;
}
} // namespace

double FeedBackoffSeconds(double pollSeconds, int failures) {
    if (failures <= 0) return 0;
    double base = pollSeconds < 1 ? 1 : pollSeconds;
    double wait = base * std::ldexp(1.0, failures > 30 ? 30 : failures - 1);
    return wait < kLongestFeedWait ? wait : kLongestFeedWait;
}

void TakeChangeToken(cCloudHandler& h) {
    std::string token;
    if (h.changesStartToken(token)) {
        h.changeToken = token;
        feedRecovered(h);
    } else {
        feedFailed(h, "the start of the drive's change feed could not be read");
    }
}

void PollDrive(HandlerState& state, cCloudHandler& h, TaskCommand& cmd) {
    releaseDeparted(h);
    applyUploads(h);
    FeedSchedule& feed = state.feed;
    bool applied = false;
    if (feed.reading) {
        std::optional<ChangeRead> read = h.takeChangeRead();
        if (!read) {
            RefreshQuota(h, false); // a quota read may have ended meanwhile
            return;                 // still running: its end polls again
        }
        feed.reading = false;
        applyRead(state, h, *read, cmd);
        applied = true;
    } else {
        RefreshQuota(h, false);
    }
    // The poll that applies a read came from the read's end: it begins the
    // next one only when asked meanwhile. Other work wakes a poll too (an
    // upload's end, for what it changed): with polling off that begins none.
    bool asked = state.pollAsked.exchange(false);
    if (!asked && (applied || !state.timedPolls || now(state) < feed.retryAt)) return;
    if (h.changeToken.empty()) {
        state.feedReadsBegun++;
        TakeChangeToken(h);
        state.feedReadsDone++;
        return;
    }
    h.changedDuringRead.clear();
    // Counted before it begins: a read whose request may go out is never one
    // that a caller of PollAndWait, counting after it, takes for a later one.
    state.feedReadsBegun++;
    if (!h.beginChangeRead(h.changeToken, [&state] { WakePoll(state); })) {
        state.feedReadsBegun--;
        return;
    }
    feed.reading = true;
    // A back-end that reads on this thread has finished already.
    if (std::optional<ChangeRead> read = h.takeChangeRead()) {
        feed.reading = false;
        applyRead(state, h, *read, cmd);
    }
}
