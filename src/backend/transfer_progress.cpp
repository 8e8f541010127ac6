/*
 * Turns the byte counts of one transfer into a few log lines and passes them on to a board. Each
 * report goes through reached, which updates the board, then the highest count seen, then the wait
 * notice and the quarter line. The destructor closes the board entry and, if a wait was told, says
 * how long it took.
 */
#include "backend/transfer_progress.h"

#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace {
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

std::string ProgressSize(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

TransferProgress::TransferProgress(TransferDirection direction, const std::string& name,
                                   int64_t total, Sink sink, Clock clock, TransferBoard* board)
    : what_(std::string(direction == TransferDirection::Upload ? "upload" : "download") + " of '" +
            name + "'"),
      total_(total), sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)),
      board_(board != nullptr ? board : &RunningTransfers()),
      boardId_(board_->begin(direction, name, total)), start_(clock_()) {}

TransferProgress::~TransferProgress() {
    // Before the early return, so the board entry ends whether or not a wait was told.
    board_->ended(boardId_);
    if (!waitShown_) return;
    char line[96];
    std::snprintf(line, sizeof line, " (%d%% of %s)",
                  total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100,
                  ProgressSize(total_).c_str());
    char waited[48];
    std::snprintf(waited, sizeof waited, "a file operation waited %.1f s for the ",
                  clock_() - start_);
    show(waited + what_ + line);
}

void TransferProgress::show(const std::string& line) const {
    if (sink_)
        sink_(line);
    else
        LogInfo("%s", line.c_str());
}

void TransferProgress::reached(int64_t done) {
    board_->moved(boardId_, done);
    // The board was given done as it is, but done_ only grows and stops at total_, so no
    // percentage here falls or passes 100.
    if (done > done_) done_ = done < total_ ? done : total_;
    if (waited_ && !waitShown_ && done_ < total_ && clock_() - start_ >= kWaitNoticeSeconds) {
        waitShown_ = true;
        int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 0;
        char line[96];
        std::snprintf(line, sizeof line, " (%d%% of %s after %.0f s)", percent,
                      ProgressSize(total_).c_str(), kWaitNoticeSeconds);
        show("a file operation waits for the " + what_ + line);
    }
    if (total_ < kProgressFrom || done_ <= 0) return;
    // total_ is at least kProgressFrom here, so the division is sound. A jump from 20 to 80 of 100
    // MiB gives 80 * 4 / 100 = 3 and logs just the 75% line; the quarters passed over get none.
    int quarters = static_cast<int>(done_ * 4 / total_);
    if (quarters <= quartersShown_) return;
    quartersShown_ = quarters;
    show(what_ + ": " + std::to_string(quarters * 25) + "% of " + ProgressSize(total_));
}
