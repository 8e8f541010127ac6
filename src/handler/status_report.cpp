/*
 * Turns plain state into the text of the status command. Each section function fills a name, a
 * headline and optional lines from the values it is given, and FormatStatus joins the sections
 * into one string. ShownSize and ShownTimeAgo give sizes and times the same look throughout, and
 * attemptsText words the failure count for both the uploads section and the failed-upload lines.
 */
#include "handler/status_report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

std::string FormatStatus(const std::vector<StatusSection>& sections) {
    std::string out;
    for (const StatusSection& s : sections) {
        out += s.name + ": " + s.headline + "\n";
        for (const std::string& line : s.lines) out += "  " + line + "\n";
    }
    return out;
}

std::string ShownSize(int64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    // Starts one below the table because the first division leads to KiB: 1536 becomes 1.5 with
    // unit 0, shown as "1.5 KiB". Values under 1024 have already returned, so the loop runs at
    // least once and the index is valid. It stops at TiB, so larger sizes just show a larger
    // number.
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string ShownTimeAgo(double at, double now) {
    time_t seconds = static_cast<time_t>(at);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    double ago = now - at;
    // A time later than now, as after a clock change, counts as 0 s ago.
    long whole = ago < 0 ? 0 : static_cast<long>(ago);
    // Each unit holds until two of the next are full, and division drops the rest: 119 gives "119
    // s", 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h".
    std::string age = whole < 120    ? std::to_string(whole) + " s"
                      : whole < 7200 ? std::to_string(whole / 60) + " min"
                                     : std::to_string(whole / 3600) + " h";
    return std::string(text) + " (" + age + " ago)";
}

namespace {
std::string attemptsText(int failed) {
    return std::to_string(failed) + (failed == 1 ? " attempt failed" : " attempts failed");
}

// Failures are added whether the entry is running or waiting, so a retry under way still shows its
// last error. A waiting entry that failed twice reads "NAME: 1.5 KiB waiting, 2 attempts failed,
// last error: ERROR".
std::string uploadLine(const UploadState& u) {
    std::string line = u.label + ": ";
    if (u.running)
        line += ShownSize(u.done) + " of " + ShownSize(u.total) + " sent";
    else
        line += ShownSize(u.total) + " waiting";
    if (u.attempts > 0) line += ", " + attemptsText(u.attempts);
    if (!u.lastError.empty()) line += ", last error: " + u.lastError;
    if (u.resumed) line += " (left queued by an earlier mount)";
    return line;
}
} // namespace

StatusSection UploadsSection(const std::vector<UploadState>& uploads, bool writeBack) {
    StatusSection s{"uploads", "", {}};
    // Comes before the empty check, so that write-back being off is not shown as a queue with
    // nothing pending.
    if (!writeBack) {
        s.headline = "none queued (write_back=0: each close waits for its upload)";
        return s;
    }
    size_t running = 0;
    for (const UploadState& u : uploads) running += u.running ? 1 : 0;
    if (uploads.empty()) {
        s.headline = "none pending";
        return s;
    }
    // Each entry counts once: waiting to start (pending) or being sent (running).
    s.headline = std::to_string(uploads.size() - running) + " pending, " + std::to_string(running) +
                 " running";
    // Two passes, running first, keep the given order within each group.
    for (bool wanted : {true, false})
        for (const UploadState& u : uploads)
            if (u.running == wanted) s.lines.push_back(uploadLine(u));
    return s;
}

// An entry counts as failed by its attempts, not by its error text, so one without a text still
// gets a line that says "failed".
std::vector<std::string> FailedUploadLines(const std::vector<UploadState>& uploads) {
    std::vector<std::string> out;
    for (const UploadState& u : uploads)
        if (u.attempts > 0)
            out.push_back(u.label + ": " + (u.lastError.empty() ? "failed" : u.lastError) + " (" +
                          attemptsText(u.attempts) + ")");
    return out;
}

StatusSection DownloadsSection(const std::vector<DownloadState>& downloads) {
    StatusSection s{"downloads", "", {}};
    s.headline =
        downloads.empty() ? "none in progress" : std::to_string(downloads.size()) + " in progress";
    for (const DownloadState& d : downloads)
        s.lines.push_back(d.label + ": " + ShownSize(d.arrived) + " of " + ShownSize(d.total) +
                          " arrived");
    return s;
}

StatusSection ConflictsSection(const std::vector<std::string>& copies) {
    StatusSection s{"conflicts", "", {}};
    s.headline = copies.empty()
                     ? "none"
                     : std::to_string(copies.size()) + (copies.size() == 1 ? " copy" : " copies") +
                           " kept beside the drive's version";
    s.lines = copies;
    return s;
}

// A cap of 0 or less selects the headline for no cache, and held is then not shown. The queued
// line is independent of the cap.
StatusSection CacheSection(const std::string& folder, int64_t held, int64_t cap,
                           const std::vector<UploadState>& uploads) {
    StatusSection s{"cache", "", {}};
    s.headline = cap > 0 ? ShownSize(held) + " held of " + ShownSize(cap) + " in " + folder
                         : "no content cache (cache_max_size=0) in " + folder;
    int64_t queued = 0;
    // Adds full lengths, not what is left to send: a 10 MiB file with 4 MiB sent still counts as
    // 10 MiB.
    for (const UploadState& u : uploads) queued += u.total;
    if (!uploads.empty())
        s.lines.push_back(ShownSize(queued) + " queued for upload in " +
                          std::to_string(uploads.size()) +
                          (uploads.size() == 1 ? " file" : " files"));
    return s;
}

StatusSection ServerSection(const ServerView& server, double now) {
    StatusSection s{"server", "", {}};
    if (!server.tracked) {
        s.headline = "not tracked";
        return s;
    }
    s.headline = std::string(server.offline ? "offline" : "online") + " since " +
                 ShownTimeAgo(server.since, now);
    // The reason is shown only while offline, so a text left from an earlier outage does not
    // appear beside "online". Sign-in trouble is listed in either state.
    if (server.offline && !server.why.empty()) s.headline += ": " + server.why;
    if (!server.signIn.empty()) s.lines.push_back("the sign-in " + server.signIn);
    return s;
}

StatusSection PollSection(const PollView& poll, double now) {
    StatusSection s{"poll", "", {}};
    std::string every =
        poll.intervalSeconds > 0
            ? "every " + std::to_string(static_cast<long>(poll.intervalSeconds)) + " s"
            : "only when asked (poll_interval=0)";
    // With no read yet there is no time to show, so the section ends here and failures are left
    // out too.
    if (poll.lastAt <= 0) {
        s.headline = "none yet, " + every;
        return s;
    }
    s.headline = "last " + ShownTimeAgo(poll.lastAt, now) + ", " +
                 (poll.ok ? std::string("ok") : "failing") + ", " + every;
    if (!poll.ok)
        s.lines.push_back(std::to_string(poll.failuresInRow) + " in a row failed" +
                          (poll.why.empty() ? std::string() : ", the last: " + poll.why));
    return s;
}
