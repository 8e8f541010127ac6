/*
 * Answers the requests that reach a running mount from `cirrusvol status` and `cirrusvol sync`.
 * Each request word becomes an exit status and a text, built from a status snapshot; sync also
 * sends the device a flush before it takes one.
 */
#include "cli/mount_status.h"

#include "handler/status_report.h"
#include "handler/task_process.h"

namespace {
constexpr double kBuildWaitSeconds = 2;

std::string statusText(const StatusSnapshot& snapshot) {
    std::string text = FormatStatus(snapshot.sections);
    if (!snapshot.fresh)
        text += "(as of " + ShownTimeAgo(snapshot.builtAt, snapshot.builtAt) +
                ": the mount is busy with a command; ask again for newer)\n";
    return text;
}
} // namespace

StatusChannel::Answer MountStatusAnswer(DosDevice& device) {
    return [&device](const std::string& request) -> StatusAnswer {
        if (request == "status") {
            StatusSnapshot snapshot = ReadStatus(kBuildWaitSeconds);
            // A build time of 0 marks a snapshot that was never built.
            if (snapshot.builtAt == 0) return {1, "the mount has no status yet: it is starting\n"};
            return {0, statusText(snapshot)};
        }
        if (request == "sync") {
            // The flush has to come before the snapshot, so that the failures listed are those
            // left after it.
            DosReply r = device.Packet(ACTION_FLUSH, 0);
            StatusSnapshot snapshot = ReadStatus(kBuildWaitSeconds);
            if (r.ok()) return {0, "every upload is done\n"};
            std::vector<std::string> failed = FailedUploadLines(snapshot.uploads);
            // A flush can fail with no failed upload listed; the DOS error is then the only reason
            // to give.
            if (failed.empty())
                return {1, "the uploads could not all be finished (DOS error " +
                               std::to_string(r.res2) + ")\n"};
            std::string text = std::to_string(failed.size()) +
                               (failed.size() == 1 ? " upload failed" : " uploads failed") +
                               " (still queued, tried again later):\n";
            for (const std::string& line : failed) text += "  " + line + "\n";
            return {1, text};
        }
        return {2, "unknown request '" + request + "': status or sync\n"};
    };
}
