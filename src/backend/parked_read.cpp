#include "backend/parked_read.h"

#include "backend/background_download.h"

#include <algorithm>

bool ParkedRead::arm(std::function<void(intptr_t)> reply) {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ != State::Planned) return false;
    state_ = State::Armed;
    reply_ = std::move(reply);
    return true;
}

bool ParkedRead::withdraw() {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == State::Answered) return false;
    state_ = State::Withdrawn;
    reply_ = nullptr;
    return true;
}

bool ParkedRead::answered() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_ == State::Answered;
}

void ParkedRead::answerFrom(BackgroundDownload& job) {
    CloudFailure failure = CloudFailure::None;
    bool whole = DownloadResult(job, failure) == DownloadOutcome::Done && offset_ >= 0 &&
                 offset_ + length_ <= static_cast<int64_t>(job.bytes.size());
    std::function<void(intptr_t)> reply;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_ == State::Planned) state_ = State::Passed;
        if (state_ != State::Armed || !whole) return;
        state_ = State::Answered;
        reply = std::move(reply_);
    }
    // The job's bytes no longer change once it finished.
    std::copy_n(job.bytes.begin() + offset_, length_, destination_);
    reply(length_);
}

void AnswerParkedRead(BackgroundDownload& job) {
    std::shared_ptr<ParkedRead> parked;
    {
        std::lock_guard<std::mutex> guard(job.lock);
        parked = job.parked;
    }
    if (parked) parked->answerFrom(job);
}
