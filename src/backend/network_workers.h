#pragma once
// A small pool of threads that run network work beside the task process, each
// on an HTTP handle (and a connection) of its own, kept for the pool's life.
// The task process posts a job; a worker runs it and the job tells its owner
// (through the wake it carries) that its result can be taken. Jobs run in the
// order they were posted, at most one per worker at a time. The destructor
// cancels what still waits, ends the running jobs' transfers within about a
// second (cancelled() turns true) and joins the workers.
#include "backend/http_layer.h"
#include "backend/reply_text.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class NetworkWorkers {
  public:
    // What a job gets: the worker's handle and reply text, and whether the pool
    // is stopping (for HttpRequest::cancelled).
    struct Tools {
        HttpHandle& handle;
        cReplyText& reply;
        const std::function<bool()>& cancelled;
    };
    using Job = std::function<void(Tools&)>;

    NetworkWorkers(HttpSettings settings, int workers);
    NetworkWorkers(const NetworkWorkers&) = delete;
    NetworkWorkers& operator=(const NetworkWorkers&) = delete;
    ~NetworkWorkers();

    // Any thread. The job runs on a worker; a job posted while the pool stops
    // does not run.
    void post(Job job);

  private:
    struct Worker {
        HttpHandle handle;
        cReplyText reply;
        std::thread thread;
        explicit Worker(const HttpSettings& settings) : handle(settings) {}
    };
    void run(Worker& worker);

    std::mutex lock_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    std::atomic<bool> stopping_{false};
    std::function<bool()> cancelled_;
    std::vector<std::unique_ptr<Worker>> workers_;
};
