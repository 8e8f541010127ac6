/*
 * Turns running byte counts into at most four progress lines per transfer, to the sink or the log.
 */
#include "backend/transfer_progress.h"

#include "base/log.h"

#include <cstdio>
#include <utility>

TransferProgress::TransferProgress(std::string what, int64_t total, Sink sink)
    : what_(std::move(what)), total_(total), sink_(std::move(sink)) {}

void TransferProgress::reached(int64_t done) {
    if (total_ < kProgressFrom || done <= 0) return;
    // For a total of 8 MiB, 5 MiB done gives 5 * 4 / 8 = 2, so 50%; a jump from 1 to 7 MiB shows
    // only 75%.
    int quarters = static_cast<int>((done >= total_ ? total_ : done) * 4 / total_);
    if (quarters <= quartersShown_) return;
    quartersShown_ = quarters;
    char line[64];
    std::snprintf(line, sizeof line, ": %d%% of %.1f MiB", quarters * 25,
                  static_cast<double>(total_) / (1024 * 1024));
    if (sink_)
        sink_(what_ + line);
    else
        LogInfo("%s%s", what_.c_str(), line);
}
