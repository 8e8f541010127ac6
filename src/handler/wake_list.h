#pragma once
// The keys of parked commands that may now finish: any thread adds a key and
// signals the handler process; the handler process takes the keys and sends
// those commands again.
#include "platform/exec_tasks.h"

#include <cstdint>
#include <mutex>
#include <vector>

class WakeList {
  public:
    // Handler process, before the first wake: who is signalled, with which bits.
    void attach(Task* task, ULONG mask);
    // Any thread: adds key (once) and signals the attached task.
    void wake(uintptr_t key);
    // Handler process: the keys added since the last call, in order.
    std::vector<uintptr_t> take();

  private:
    std::mutex lock_;
    std::vector<uintptr_t> keys_;
    Task* task_ = nullptr;
    ULONG mask_ = 0;
};
