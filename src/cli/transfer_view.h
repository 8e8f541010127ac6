#pragma once
// The -v view of a foreground mount: the running transfers on the mount's
// terminal, each with its name, bytes and rate. On a terminal they stand at its
// foot, one row each, redrawn in place twice a second (base/terminal_foot.h),
// and a line stays above them when one ends; otherwise (a pipe, a file) plain
// lines tell when a transfer is first seen running, each quarter it reaches
// and its end. A transfer that begins and ends between two looks, or one idle
// for kViewIdleSeconds (a file left open), is not shown.
#include "backend/transfer_board.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr double kViewIdleSeconds = 10;
constexpr double kViewPeriodSeconds = 0.5;

// "upload   big.raw: 256.0 of 1024.0 MiB (25%), 96.3 MiB/s" while it runs;
// "download big.raw: 1024.0 MiB in 10.6 s, 96.6 MiB/s" once it ended.
std::string TransferViewLine(const TransferState& t, double now);

// What the view shows at one look: lines that stay (above the foot, or the
// plain lines) and the foot's rows. Pure: the caller runs the looks.
class TransferViewSteps {
  public:
    explicit TransferViewSteps(bool terminal) : terminal_(terminal) {}
    struct Look {
        std::vector<std::string> lasting;
        std::vector<std::string> foot;
    };
    // shown: the board's snapshot at now.
    Look look(const std::vector<TransferState>& shown, double now);

  private:
    bool terminal_;
    std::map<uint64_t, int> seen_; // transfers shown so far: the quarters told
};

// Runs the view on fd (the mount's standard error) from construction to
// destruction on a thread of its own, over the process's board.
class TransferView {
  public:
    explicit TransferView(int fd);
    TransferView(const TransferView&) = delete;
    TransferView& operator=(const TransferView&) = delete;
    ~TransferView();

  private:
    int fd_;
    bool terminal_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
    void run();
};
