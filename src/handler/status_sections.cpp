/*
 * Gathers what the handler holds into the sections of a status build. PublishStatusIfAsked
 * compares the board's ask count with the count last built, fixes one time and one list of uploads
 * in StatusInputs, then runs the table's describe functions over them. Those copy live state into
 * small views and leave the wording to the section helpers. The finished snapshot goes to the
 * board with the ask count it answers.
 */
#include "handler/status_sections.h"

#include "backend/background_download.h"
#include "backend/read_ahead.h"
#include "support/content_cache.h"
#include "volume/cloud_node.h"
#include "volume/conflicts.h"

StatusSection DescribeUploads(const StatusInputs& in) {
    return UploadsSection(in.uploads, in.h.uploads != nullptr);
}

// The downloads under way, one per open file: its read-ahead's request, or
// the small file's whole download.
StatusSection DescribeDownloads(const StatusInputs& in) {
    std::vector<DownloadState> downloads;
    for (uint32_t i = 0; i < in.h.nodes.count(); ++i) {
        const CloudNode* node = in.h.nodes[i];
        for (uint32_t j = 0; j < node->handles.count(); ++j) {
            const cBuffer* handle = node->handles[j];
            if (BackgroundDownload* whole = handle->download.get()) {
                // The guard covers the check of finished and the copying of the numbers, and is
                // released before the next handle.
                std::lock_guard<std::mutex> guard(whole->lock);
                if (!whole->finished)
                    downloads.push_back({node->title.c_str(), whole->arrived.load(), whole->size});
                // A handle with a whole download is done here even when that has finished; its
                // read-ahead is not looked at.
                continue;
            }
            const ReadAhead* reading = handle->readAhead.get();
            if (reading == nullptr) continue;
            ReadAhead::Progress p = reading->progress();
            if (p.fetching) downloads.push_back({node->title.c_str(), p.arrivedTo, p.size});
        }
    }
    return DownloadsSection(downloads);
}

// The copies of this mount's content kept beside files changed elsewhere.
StatusSection DescribeConflicts(const StatusInputs& in) {
    return ConflictsSection(conflictLines(in.h));
}

StatusSection DescribeCache(const StatusInputs& in) {
    const ContentCache* cache = in.h.contentCache.get();
    // A missing cache and a disabled one both pass a cap of 0, which CacheSection words as no
    // content cache.
    bool on = cache != nullptr && cache->enabled();
    return CacheSection(in.h.cacheFolder, on ? cache->bytesHeld() : 0, on ? cache->cap() : 0,
                        in.uploads);
}

StatusSection DescribeServer(const StatusInputs& in) {
    ServerView view;
    // A false result leaves the section at "not tracked", and the sign-in text set below is then
    // not shown.
    view.tracked = in.h.serverReach(view.offline, view.since, view.why);
    view.signIn = in.h.signInTrouble();
    return ServerSection(view, in.now);
}

StatusSection DescribePoll(const StatusInputs& in) {
    const FeedSchedule& feed = in.state.feed;
    PollView view;
    view.lastAt = feed.lastReadAt;
    view.ok = feed.failuresInRow == 0;
    view.why = feed.lastFailure;
    view.failuresInRow = feed.failuresInRow;
    {
        // The host can change the interval through SetPollInterval, which writes it under this
        // same lock.
        std::lock_guard<std::mutex> guard(in.state.hostLock);
        view.intervalSeconds = in.state.pollSeconds;
    }
    return PollSection(view, in.now);
}

const std::vector<StatusSectionRow>& StatusSectionRows() {
    static const std::vector<StatusSectionRow> rows = {
        {"uploads", DescribeUploads},     {"downloads", DescribeDownloads},
        {"conflicts", DescribeConflicts}, {"cache", DescribeCache},
        {"server", DescribeServer},       {"poll", DescribePoll},
    };
    return rows;
}

void PublishStatusIfAsked(HandlerState& state, cCloudHandler& h) {
    // Read before anything is built: an ask that arrives during the build gets a higher number and
    // is left for the next one. With 5 asks seen and a sixth arriving midway, publish answers 5
    // and the next call builds again.
    uint64_t asks = state.status.asks();
    if (asks == state.statusAsksBuilt) return;
    double now;
    {
        // Held only for the clock; DescribePoll takes hostLock itself, so keeping it through the
        // loop would deadlock.
        std::lock_guard<std::mutex> guard(state.hostLock);
        now = state.wallClock();
    }
    StatusInputs in{state, h, now, h.uploads ? h.uploads->states() : std::vector<UploadState>{}};
    StatusSnapshot snapshot;
    snapshot.builtAt = now;
    for (const StatusSectionRow& row : StatusSectionRows()) {
        snapshot.sections.push_back(row.describe(in));
        // The table's name replaces the one the describe function set, so the row decides what is
        // shown.
        snapshot.sections.back().name = row.name;
    }
    // Moved only after the loop, because the describe functions read in.uploads.
    snapshot.uploads = std::move(in.uploads);
    state.statusAsksBuilt = asks;
    state.status.publish(std::move(snapshot), asks);
}
