/*
 * Runs posted jobs on a fixed set of threads sharing one queue: post() appends under lock_, and
 * run() takes from the front and calls the job with its worker's own handle and reply.
 */
#include "backend/network_workers.h"

NetworkWorkers::NetworkWorkers(HttpSettings settings, int workers)
    : cancelled_([this] { return stopping_.load(); }) {
    for (int i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<Worker>(settings));
        Worker& w = *workers_.back();
        // Each Worker is held by pointer, so the captured reference stays valid when workers_
        // reallocates.
        w.thread = std::thread([this, &w] { run(w); });
    }
}

NetworkWorkers::~NetworkWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under lock_, so no worker can test the wait condition, then sleep through the
        // notification.
        stopping_ = true;
        jobs_.clear();
    }
    work_.notify_all();
    for (auto& w : workers_) w->thread.join();
}

void NetworkWorkers::post(Job job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    work_.notify_one();
}

void NetworkWorkers::run(Worker& worker) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            work_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Tools tools{worker.handle, worker.reply, cancelled_};
        // Called without lock_, so a long job holds up neither post() nor the other workers.
        job(tools);
    }
}
