/*
 * Runs a thread that signals a task at a steady period until the destructor sets the stop flag,
 * wakes it and joins it.
 */
#include "platform/interval_signal.h"

#include <algorithm>

IntervalSignal::IntervalSignal(Task* task, ULONG mask, std::chrono::milliseconds period)
    : thread_([this, task, mask, period] { run(task, mask, period); }) {}

IntervalSignal::~IntervalSignal() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void IntervalSignal::run(Task* task, ULONG mask, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> guard(lock_);
    auto due = std::chrono::steady_clock::now() + period;
    while (!wake_.wait_until(guard, due, [this] { return stopping_; })) {
        Signal(task, mask);
        // Counting from the last due time avoids drift, and the maximum drops missed periods. With
        // a period of 100 ms, a signal due at 100 but sent at 350 makes the next one due at 350,
        // not 200.
        due = std::max(due + period, std::chrono::steady_clock::now());
    }
}
