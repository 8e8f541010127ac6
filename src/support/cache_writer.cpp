#include "support/cache_writer.h"

#include "platform/bulk_memory.h"
#include "support/direct_writes.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {
// Copies are made in buffers of whole megabytes, so that the mappings of
// stores of one length are taken again (bulk_memory.h).
constexpr size_t kBufferUnit = 1u << 20;
} // namespace

struct CacheWriter::State {
    struct Job {
        std::shared_ptr<WriteLane> lane;
        std::shared_ptr<DirectWrites> writes;
        int64_t offset = 0;
        BulkBuffer copy; // a copy of the bytes, or none when they are lent
        LentBytes bytes; // where the bytes lie: in copy, or lent
    };
    std::mutex lock;
    std::condition_variable changed; // a job came, one ended, or the end
    std::deque<Job> jobs;
    size_t queued = 0; // the bytes of the jobs not ended
    bool ending = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return ending || !jobs.empty(); });
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            bool ok = job.writes->writeAt(job.offset, job.bytes.data, job.bytes.n);
            job.writes.reset();
            job.bytes.owner.reset();
            job.copy = BulkBuffer();
            guard.lock();
            if (!ok) job.lane->failed = true;
            job.lane->inFlight--;
            queued -= job.bytes.n;
            changed.notify_all();
        }
    }
    // Queues job once there is room for it (one alone always fits).
    void queue(const std::shared_ptr<WriteLane>& lane, Job job) {
        {
            std::unique_lock<std::mutex> guard(lock);
            size_t n = job.bytes.n;
            changed.wait(guard, [&] { return queued == 0 || queued + n <= kQueuedBytes; });
            lane->inFlight++;
            queued += n;
            jobs.push_back(std::move(job));
        }
        changed.notify_all();
    }
};

CacheWriter::CacheWriter() : s_(std::make_unique<State>()) {
    s_->thread = std::thread([this] { s_->run(); });
}

CacheWriter::~CacheWriter() {
    {
        std::lock_guard<std::mutex> guard(s_->lock);
        s_->ending = true;
    }
    s_->changed.notify_all();
    s_->thread.join();
}

void CacheWriter::submit(const std::shared_ptr<WriteLane>& lane,
                         const std::shared_ptr<DirectWrites>& writes, int64_t offset,
                         const void* data, size_t n) {
    State::Job job;
    job.lane = lane;
    job.writes = writes;
    job.offset = offset;
    // The copy sits as far into its buffer as offset into its disk block, so
    // that its middle goes direct.
    auto at = static_cast<size_t>(offset % static_cast<int64_t>(DirectWrites::kAlignment));
    job.copy = BulkBuffer((at + n + kBufferUnit - 1) / kBufferUnit * kBufferUnit);
    std::memcpy(job.copy.data() + at, data, n);
    job.bytes.data = job.copy.data() + at;
    job.bytes.n = n;
    s_->queue(lane, std::move(job));
}

void CacheWriter::submit(const std::shared_ptr<WriteLane>& lane,
                         const std::shared_ptr<DirectWrites>& writes, int64_t offset,
                         LentBytes bytes) {
    State::Job job;
    job.lane = lane;
    job.writes = writes;
    job.offset = offset;
    job.bytes = std::move(bytes);
    s_->queue(lane, std::move(job));
}

bool CacheWriter::settle(WriteLane& lane) {
    std::unique_lock<std::mutex> guard(s_->lock);
    s_->changed.wait(guard, [&] { return lane.inFlight == 0; });
    return !lane.failed;
}
