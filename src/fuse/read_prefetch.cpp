/*
 * Begins submitted jobs in order on a fixed set of threads and lets the submitter collect each
 * one. The pool's lock guards the queue and the stop flag. Each job's own lock guards its state:
 * whichever of serve and collect first moves it out of Queued decides who may send the packet.
 */
#include "fuse/read_prefetch.h"

#include "platform/exec_tasks.h"

PrefetchPool::PrefetchPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

PrefetchPool::~PrefetchPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void PrefetchPool::submit(std::shared_ptr<Prefetch> prefetch) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(prefetch));
    }
    queued_.notify_one();
}

bool PrefetchPool::collect(Prefetch& prefetch) {
    std::unique_lock<std::mutex> guard(prefetch.lock);
    if (prefetch.state == Prefetch::State::Queued) {
        prefetch.state = Prefetch::State::Withdrawn;
        return false;
    }
    prefetch.ended.wait(guard, [&] { return prefetch.state == Prefetch::State::Done; });
    return true;
}

void PrefetchPool::serve() {
    for (;;) {
        std::shared_ptr<Prefetch> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            queued_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
            // An empty queue here means stop_ is set; jobs still queued at the stop are run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        {
            std::lock_guard<std::mutex> guard(job->lock);
            if (job->state == Prefetch::State::Withdrawn) continue;
            job->state = Prefetch::State::Running;
        }
        SetTaskName(FindTask(), job->taskName.c_str());
        DosReply reply = job->send();
        {
            std::lock_guard<std::mutex> guard(job->lock);
            // Stored before Done and under the same lock, so a collector that sees Done also sees
            // the reply.
            job->reply = reply;
            job->state = Prefetch::State::Done;
        }
        job->ended.notify_all();
    }
}
