#pragma once
// The status the task process last built, for `cirrusvol status` and
// `cirrusvol sync`. A reader on any thread asks for a build and waits a
// little; the task process builds between commands (never within one, and
// never with a request to the drive), so a reader is answered from what the
// mount holds, at worst from the build before a long command.
#include "backend/upload_queue.h"
#include "handler/status_report.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct StatusSnapshot {
    double builtAt = 0; // wall-clock seconds; 0: never built
    std::vector<StatusSection> sections;
    std::vector<UploadState> uploads; // the queue's entries as the uploads section shows them
    bool fresh = false;               // built after the read asked (else the latest there was)
};

class StatusBoard {
  public:
    // Set by the task process at its start (how to ask it for a build: any
    // thread may call it) and cleared at its end.
    void setAsk(std::function<void()> ask);
    // Any thread: asks for a build and waits up to seconds for it; when none
    // comes in time (the task process is busy, or gone), the latest build.
    StatusSnapshot read(double seconds);
    // Task process: the asks so far, taken before a build and handed to publish.
    uint64_t asks() const;
    // Task process: the build that answers every ask up to asksSeen.
    void publish(StatusSnapshot snapshot, uint64_t asksSeen);

  private:
    mutable std::mutex lock_;
    std::condition_variable built_;
    std::function<void()> ask_; // guarded by lock_
    StatusSnapshot latest_;     // guarded by lock_
    uint64_t asks_ = 0;         // guarded by lock_
    uint64_t answered_ = 0;     // guarded by lock_: the asks the latest build answers
};
