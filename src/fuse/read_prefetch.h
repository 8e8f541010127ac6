#pragma once
// Reads of open files made ahead of the kernel's requests: while the kernel
// takes its bytes from one chunk of a file read in sequence, a thread of the
// pool already reads the next, so the handler's round trip and its copy overlap
// the kernel's work instead of following it.
//
// Ownership: the open file that submits a Prefetch keeps it (shared with the
// pool while queued or running) and collects it before it sends any other
// packet on the handle or frees the buffer, so the handle sees its packets one
// at a time and in order. The pool's threads are tasks of the host layer that
// live as long as the pool.
#include "dos/dos_client.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Prefetch {
    // Set before submit; read by the pool thread.
    DosDevice* dos = nullptr;
    FileHandle* fh = nullptr;
    std::string taskName; // the reading program, as the handler sees it
    char* buffer = nullptr;
    LONG length = 0;

    // --- guarded by lock
    enum class State { Queued, Running, Done, Withdrawn };
    std::mutex lock;
    std::condition_variable ended;
    State state = State::Queued;
    DosReply reply; // Done: the Read packet's reply
};

class PrefetchPool {
  public:
    explicit PrefetchPool(unsigned threads);
    PrefetchPool(const PrefetchPool&) = delete;
    PrefetchPool& operator=(const PrefetchPool&) = delete;
    // Runs what is queued, then joins the threads.
    ~PrefetchPool();

    void submit(std::shared_ptr<Prefetch> prefetch);
    // Any thread but the pool's: waits for a running prefetch to end and answers
    // true (its reply is in prefetch.reply); withdraws one still queued and
    // answers false (no packet was sent).
    static bool collect(Prefetch& prefetch);

  private:
    void serve();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Prefetch>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
