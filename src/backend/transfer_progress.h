#pragma once
// Progress of one transfer as the log shows it: a line at each quarter (25, 50,
// 75 and 100 %) of a transfer of kProgressFrom bytes and more, none for a
// smaller one; and, for a transfer that a file operation waits for, one line
// once it has waited kWaitNoticeSeconds, whatever its size, and one when it
// ends. While it lives the transfer stands on a board (the process's
// RunningTransfers() unless another is given) for the terminal view. Used by
// the thread that runs the transfer; not shared.
#include "backend/transfer_board.h"

#include <cstdint>
#include <functional>
#include <string>

constexpr int64_t kProgressFrom = 8 * 1024 * 1024;
constexpr double kWaitNoticeSeconds = 2;

class TransferProgress {
  public:
    using Sink = std::function<void(const std::string& line)>;
    using Clock = std::function<double()>; // seconds, monotonic
    // name is the file's title; total the transfer's size in bytes. The lines
    // go to sink (null: the log, at info); clock (null: the steady clock)
    // starts counting the wait now.
    TransferProgress(TransferDirection direction, const std::string& name, int64_t total,
                     Sink sink = nullptr, Clock clock = nullptr, TransferBoard* board = nullptr);
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;
    // Ends the transfer: its board entry, and the wait's end line when the
    // wait was told.
    ~TransferProgress();
    // A file operation waits for this transfer to end: the first report after
    // it has run kWaitNoticeSeconds says so, once.
    void waitedFor() { waited_ = true; }
    // done bytes of total have gone: logs the highest quarter reached, once,
    // when it was not logged yet, and the wait when it is due. done may go back
    // (a failed chunk); the lines count the most reached.
    void reached(int64_t done);
    // The transfer is still on (no new bytes): logs the wait when it is due.
    void tick() { reached(done_); }

  private:
    std::string what_; // "upload of 'big.raw'"
    int64_t total_;
    Sink sink_;
    Clock clock_;
    TransferBoard* board_;
    uint64_t boardId_;
    double start_;
    int64_t done_ = 0;
    int quartersShown_ = 0;
    bool waited_ = false;
    bool waitShown_ = false;
    void show(const std::string& line) const;
};

// "12.0 MiB": a size as the progress lines give it.
std::string ProgressSize(int64_t bytes);
