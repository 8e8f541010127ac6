#pragma once
// The transfers running in this process, for a view of them (the terminal view
// of a foreground mount run with -v, cli/transfer_view.h). Any thread begins,
// moves and ends entries (TransferProgress does, for every transfer it counts);
// one viewer takes snapshots. Nothing is kept while no viewer is active, so
// transfers cost one atomic load each report.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum class TransferDirection { Upload, Download };

struct TransferState {
    uint64_t id = 0;
    TransferDirection direction = TransferDirection::Download;
    std::string name; // the file's title, as the drive gives it
    int64_t done = 0, total = 0;
    double started = 0;   // seconds on the board's clock
    double lastMoved = 0; // when done last grew
    double finished = 0;  // when it ended
    // Bytes a second: over the last kRateWindowSeconds while it runs, over the
    // whole transfer once it ended.
    double rate = 0;
    bool ended = false;
};

constexpr double kRateWindowSeconds = 3;

class TransferBoard {
  public:
    using Clock = std::function<double()>; // seconds, monotonic
    explicit TransferBoard(Clock clock = nullptr);
    // From now on entries are kept (or no longer: those kept are dropped).
    void setActive(bool active);
    // A new transfer of total bytes; its id, or 0 when no viewer is active
    // (then moved and ended ignore it).
    uint64_t begin(TransferDirection direction, std::string name, int64_t total);
    // done bytes of the transfer have gone (may go back after a failed chunk).
    void moved(uint64_t id, int64_t done);
    void ended(uint64_t id);
    // The running transfers in the order they began, then those that ended
    // since the last snapshot (each shown ended once, then dropped).
    std::vector<TransferState> snapshot();

  private:
    struct Entry {
        TransferState state;
        std::deque<std::pair<double, int64_t>> samples; // (time, done), for the rate
    };
    Clock clock_;
    std::atomic<bool> active_{false};
    std::mutex lock_; // guards everything below
    uint64_t nextId_ = 1;
    std::map<uint64_t, Entry> entries_;
    static double rateOf(const Entry& e, double now);
};

// The process's board (a mount has one set of transfers to show).
TransferBoard& RunningTransfers();
