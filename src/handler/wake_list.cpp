/*
 * Collects keys from any thread under one mutex and hands the whole batch over at once.
 */
#include "handler/wake_list.h"

#include <algorithm>

void WakeList::attach(Task* task, ULONG mask) {
    std::lock_guard<std::mutex> guard(lock_);
    task_ = task;
    mask_ = mask;
}

void WakeList::wake(uintptr_t key) {
    Task* task;
    ULONG mask;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
        task = task_;
        mask = mask_;
    }
    // Sent outside the lock, and also when the key was already listed.
    Signal(task, mask);
}

std::vector<uintptr_t> WakeList::take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uintptr_t> keys;
    keys.swap(keys_);
    return keys;
}
