// Callers append paths to a locked queue, and one worker thread takes them off in order and passes
// each to libfuse.
#define FUSE_USE_VERSION 312
#include "fuse/kernel_invalidation.h"

#include <fuse.h>

// The thread may run at once, which is fine because thread_ is declared last, after the members
// run() uses.
KernelInvalidation::KernelInvalidation(fuse* fs) : fs_(fs), thread_([this] { run(); }) {}

KernelInvalidation::~KernelInvalidation() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void KernelInvalidation::invalidate(const std::vector<std::string>& paths) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.insert(queue_.end(), paths.begin(), paths.end());
    }
    wake_.notify_all();
}

void KernelInvalidation::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // Tests the queue, not stopping_, so a stop still drains the remaining paths.
        if (queue_.empty()) return;
        std::string path = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the send, so invalidate() need not wait for the kernel.
        guard.unlock();
        // A path the kernel never looked up has nothing cached (-ENOENT).
        fuse_invalidate_path(fs_, path.c_str());
        guard.lock();
    }
}
