#pragma once
// What `cirrusvol status` shows: a list of sections, each a name, a headline
// and lines below it. The sections come from the table of status_sections.h;
// this file alone decides how they look. Pure functions, any thread.
#include "backend/upload_queue.h"

#include <cstdint>
#include <string>
#include <vector>

struct StatusSection {
    std::string name;               // one word: "uploads", "downloads", "cache", ...
    std::string headline;           // shown after "NAME: "
    std::vector<std::string> lines; // shown below, indented, in order
};

// The sections as text: "NAME: HEADLINE", then each line indented by two spaces.
std::string FormatStatus(const std::vector<StatusSection>& sections);

// A size in bytes as people read it: "0 B", "999 B", "1.5 KiB", "12.0 MiB".
std::string ShownSize(int64_t bytes);
// A wall-clock time (seconds since the epoch) in local time, with how long ago
// it was at now: "2027-01-04 17:40:02 (12 s ago)".
std::string ShownTimeAgo(double at, double now);

// The queue's entries: a headline "P pending, R running" that counts each entry
// once (pending: waiting to start), then the running ones, then those waiting,
// each with its name, bytes, attempts and last error. writeBack false: closes wait for their
// uploads and nothing is queued.
StatusSection UploadsSection(const std::vector<UploadState>& uploads, bool writeBack);
// The entries whose last attempt failed, one line each: "NAME: ERROR (N
// attempts failed)", for sync's report.
std::vector<std::string> FailedUploadLines(const std::vector<UploadState>& uploads);

// A stored file being read from the drive: its name, the bytes arrived from
// its start and its length.
struct DownloadState {
    std::string label;
    int64_t arrived = 0, total = 0;
};
StatusSection DownloadsSection(const std::vector<DownloadState>& downloads);

// The conflict copies the mount made (a file changed here and on the drive at
// once, kept under a name of its own): one name each.
StatusSection ConflictsSection(const std::vector<std::string>& copies);

// The cache folder: what its content cache holds of its cap (cap 0: the
// cache is off) and what the queue holds there.
StatusSection CacheSection(const std::string& folder, int64_t held, int64_t cap,
                           const std::vector<UploadState>& uploads);

// The servers as the request path last saw them. tracked false: this back-end
// does not tell.
struct ServerView {
    bool tracked = false;
    bool offline = false;
    double since = 0;
    std::string why;
    std::string signIn; // what keeps the mount from signing in, "" while signed in
};
StatusSection ServerSection(const ServerView& server, double now);

// The last read of the change feed.
struct PollView {
    double lastAt = 0; // 0: none yet
    bool ok = true;
    std::string why;            // of the last failure
    int failuresInRow = 0;      // reads failed since the last that succeeded
    double intervalSeconds = 0; // 0: only when asked
};
StatusSection PollSection(const PollView& poll, double now);
