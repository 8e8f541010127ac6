#pragma once
// Tells the kernel to forget what it cached of paths (attributes, content, and
// through the folders their listings) that changed behind its back. The
// notifications go out from a thread of their own: the kernel may hold a
// notification until a request it is serving ends, so no request handler, and
// nothing a request waits for, sends one.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

class KernelInvalidation {
  public:
    // Sends to the file system fs, which must outlive this object.
    explicit KernelInvalidation(fuse* fs);
    KernelInvalidation(const KernelInvalidation&) = delete;
    KernelInvalidation& operator=(const KernelInvalidation&) = delete;
    // Sends what is queued, then stops the thread.
    ~KernelInvalidation();

    // Queues paths ("/a/b") to be invalidated; returns at once. Any thread.
    void invalidate(const std::vector<std::string>& paths);

  private:
    void run();

    fuse* fs_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> queue_; // guarded by lock_
    bool stopping_ = false;         // guarded by lock_
    std::thread thread_;
};
