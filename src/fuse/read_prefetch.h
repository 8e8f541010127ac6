#pragma once
// Packets on open files sent ahead of the kernel's requests, by a pool of
// threads: while the kernel takes its bytes from one chunk of a file read in
// sequence, a thread of the pool already reads the next, so the handler's
// round trip and its copy overlap the kernel's work instead of following it;
// and the open of a listed file is sent after the kernel was told it
// succeeded (open_ahead.h).
//
// Ownership: the open file that submits a Prefetch keeps it (shared with the
// pool while queued or running) and collects it before it sends any other
// packet on the handle or frees the buffer, so the handle sees its packets one
// at a time and in order. The pool's threads are tasks of the host layer that
// live as long as the pool.
#include "dos/dos_client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Prefetch {
    // Set before submit; run by the pool thread (or by the collector, when
    // it withdrew the prefetch): sends the packet and answers its reply.
    std::function<DosReply()> send;
    std::string taskName;         // the program it is sent for, as the handler sees it
    FileHandle* opened = nullptr; // an Open packet's handle, set by send

    // --- guarded by lock
    enum class State { Queued, Running, Done, Withdrawn };
    std::mutex lock;
    std::condition_variable ended;
    State state = State::Queued;
    DosReply reply; // Done: the packet's reply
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
    // answers false (no packet was sent: the caller may send it itself).
    static bool collect(Prefetch& prefetch);

  private:
    void serve();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<Prefetch>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
