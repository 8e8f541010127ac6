#pragma once
// A read parked on a small file's download (background_download.h) that the
// download's worker answers itself once the content came whole: the reply
// goes to the reader straight from the worker, with no trip through the
// handler process and the task process, which account for it afterwards
// (TCMD_READ_ANSWERED).
//
// Who does what: the task process plans it when the read parks (where the
// bytes go, from which offset of the content, how many) and hangs it on the
// job; the handler process arms it with the packet's reply when it keeps the
// packet; the worker answers it if it is armed by then. It is taken once:
// by the worker (answered), or by the handler or task process giving the
// read up or running it again (withdrawn). Any thread; guarded by its lock.
#include <cstdint>
#include <functional>
#include <mutex>

struct BackgroundDownload;

class ParkedRead {
  public:
    ParkedRead(uint8_t* destination, int64_t offset, uint32_t length)
        : destination_(destination), offset_(offset), length_(length) {}

    // Handler process: the reply to send, with the count read. False when the
    // worker has passed already, or the read was withdrawn: the read then
    // runs again as any parked command.
    bool arm(std::function<void(intptr_t)> reply);
    // True when the caller took the read before the worker answered it: from
    // now on the worker leaves it alone. False once it was answered.
    bool withdraw();
    // Whether the worker answered it: its packet needs no other reply.
    bool answered() const;
    uint32_t length() const { return length_; }

    // The worker, once job finished: answers an armed read from job's bytes
    // when they are the whole content; else leaves it to run again.
    void answerFrom(BackgroundDownload& job);

  private:
    enum class State { Planned, Armed, Passed, Answered, Withdrawn };
    mutable std::mutex lock_;
    State state_ = State::Planned;
    std::function<void(intptr_t)> reply_;
    uint8_t* destination_;
    int64_t offset_;
    uint32_t length_;
};

// The worker, once job finished: answers the read hung on it, if any (see
// ParkedRead::answerFrom).
void AnswerParkedRead(BackgroundDownload& job);
