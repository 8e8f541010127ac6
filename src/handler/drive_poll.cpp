#include "handler/drive_poll.h"

#include "platform/dos_records.h"
#include "volume/volume_quota.h"

#include <unordered_set>

namespace {
// Logs a failure to read the feed once, until a poll succeeds again.
void feedFailed(cCloudHandler& h, const char* what) {
    if (!h.changeFeedFailing)
        h.logLine(std::string(what) + "; changes made elsewhere show once it can be read again");
    h.changeFeedFailing = true;
}
} // namespace

void TakeChangeToken(cCloudHandler& h) {
    std::string token;
    if (h.changesStartToken(token)) {
        h.changeToken = token;
        h.changeFeedFailing = false;
    } else {
        feedFailed(h, "the start of the drive's change feed could not be read");
    }
}

void PollDrive(HandlerState& state, cCloudHandler& h, TaskCommand& cmd) {
    releaseDeparted(h);
    if (h.changeToken.empty()) {
        TakeChangeToken(h);
        return;
    }
    std::vector<ShownChange> shown;
    std::unordered_set<std::string> tokensSeen;
    int32_t read = 0;
    bool ok = true;
    for (;;) {
        ChangePage page;
        if (!h.changesPage(h.changeToken, page)) {
            ok = false;
            feedFailed(h, "the drive's change feed could not be read");
            break;
        }
        std::vector<ShownChange> applied = applyDriveChanges(h, page.changes);
        shown.insert(shown.end(), applied.begin(), applied.end());
        read += static_cast<int32_t>(page.changes.size());
        h.changeFeedFailing = false;
        if (page.nextPageToken.empty()) {
            h.changeToken = page.newStartPageToken;
            break;
        }
        h.changeToken = page.nextPageToken;
        if (!tokensSeen.insert(page.nextPageToken).second) {
            // The rest is read by the next poll; a feed that loops cannot hold the volume.
            h.logLine("the drive's change feed named the same page twice; the poll stops there");
            break;
        }
    }
    if (!shown.empty()) {
        std::lock_guard<std::mutex> guard(state.hostLock);
        if (state.changeSink) state.changeSink(shown);
    }
    RefreshQuota(h, read > 0);
    cmd.result = ok ? read : -1;
    cmd.error = ok ? 0 : ERROR_DISK_NOT_VALIDATED;
}
