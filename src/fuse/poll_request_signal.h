#pragma once
// SIGUSR1 asks for an immediate poll of the drive's changes: while an object of
// this class lives, each SIGUSR1 to the process runs the callback once on a
// thread of the object's own (the signal handler only wakes it). Signals that
// arrive while the callback runs are merged into one more call.
#include <functional>
#include <thread>

class PollRequestSignal {
  public:
    explicit PollRequestSignal(std::function<void()> onSignal);
    PollRequestSignal(const PollRequestSignal&) = delete;
    PollRequestSignal& operator=(const PollRequestSignal&) = delete;
    // Restores the former handling of SIGUSR1 and stops the thread.
    ~PollRequestSignal();

  private:
    std::function<void()> onSignal_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
};
