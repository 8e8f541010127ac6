/*
 * Queues an open as a pool job whose send stores the handle in the job, and later collects that
 * job, or runs its send directly when the pool had not begun it.
 */
#include "fuse/open_ahead.h"

#include "fuse/errno_map.h"
#include "platform/dos_records.h"

#include <cerrno>

void OpenAhead::begin(PrefetchPool& pool, DosDevice& dos, const std::string& name,
                      const std::string& taskName) {
    auto job = std::make_shared<Prefetch>();
    // Raw, since a shared pointer captured by the job's own send would keep the job alive forever.
    Prefetch* self = job.get();
    DosDevice* device = &dos;
    job->send = [self, device, name] {
        return device->Open(0, name.c_str(), ACTION_FINDINPUT_SHARED, &self->opened);
    };
    job->taskName = taskName;
    job_ = job;
    pool.submit(std::move(job));
}

int OpenAhead::take(FileHandle*& fh) {
    if (job_) {
        std::shared_ptr<Prefetch> job = std::move(job_);
        DosReply r = PrefetchPool::collect(*job) ? job->reply : job->send();
        if (r.ok())
            fh = job->opened;
        else
            failure_ = r.res2 != 0 ? -DosErrorToErrno(static_cast<LONG>(r.res2)) : -EIO;
    }
    return failure_;
}
