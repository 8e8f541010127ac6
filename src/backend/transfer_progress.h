#pragma once
// Progress of one transfer as the log shows it: a line at each quarter (25, 50,
// 75 and 100 %) of a transfer of kProgressFrom bytes and more, none for a
// smaller one. Used by the thread that runs the transfer; not shared.
#include <cstdint>
#include <functional>
#include <string>

constexpr int64_t kProgressFrom = 8 * 1024 * 1024;

class TransferProgress {
  public:
    using Sink = std::function<void(const std::string& line)>;
    // what names the transfer in each line ("upload of 'big.raw'"); total is
    // its size in bytes. The lines go to sink (null: the log, at info).
    TransferProgress(std::string what, int64_t total, Sink sink = nullptr);
    // done bytes of total have gone: logs the highest quarter reached, once,
    // when it was not logged yet.
    void reached(int64_t done);

  private:
    std::string what_;
    int64_t total_;
    Sink sink_;
    int quartersShown_ = 0;
};
