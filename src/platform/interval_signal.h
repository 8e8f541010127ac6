#pragma once
// A host stand-in for a timer.device request that is sent again each time it
// completes: it signals a task every period until it is destroyed. It runs on a
// host thread of its own; the signal is latched, so a task that is busy for
// several periods finds one signal when it next waits.
#include "platform/exec_tasks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class IntervalSignal {
  public:
    IntervalSignal(Task* task, ULONG mask, std::chrono::milliseconds period);
    IntervalSignal(const IntervalSignal&) = delete;
    IntervalSignal& operator=(const IntervalSignal&) = delete;
    // Stops the timer and waits for its thread; no signal is sent afterwards.
    ~IntervalSignal();

  private:
    void run(Task* task, ULONG mask, std::chrono::milliseconds period);

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false; // guarded by lock_
    std::thread thread_;
};
