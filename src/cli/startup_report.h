#pragma once
// What the person is told when a mount or a sign-in does not come up. The
// back-end reports sign-in failures through message requesters; during start-up
// they are kept here, written to the log, and turned into a plain reason.
#include "platform/requester.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stands in front of the backend that shows requesters. Until started() every
// message requester (title "Error", at most one button) is kept and logged
// instead of shown; every other requester, and all of them afterwards, goes to
// the inner backend. Requesters come from the task process; started() from the
// thread that mounts.
class StartupRequesters : public RequesterBackend {
  public:
    explicit StartupRequesters(std::shared_ptr<RequesterBackend> inner);
    LONG show(const RequesterView& view) override;
    void started();
    // The texts kept, oldest first.
    std::vector<std::string> messages();

  private:
    std::shared_ptr<RequesterBackend> inner_;
    std::mutex lock_;
    bool started_ = false;
    std::vector<std::string> messages_;
};

// Writes line to standard error (and the log) when it is still alive after
// delay: what a start that waits for a slow server is waiting for. The
// destructor ends the wait at once. Runs a thread of its own.
class SlowStartNotice {
  public:
    SlowStartNotice(std::string line, std::chrono::milliseconds delay);
    SlowStartNotice(const SlowStartNotice&) = delete;
    SlowStartNotice& operator=(const SlowStartNotice&) = delete;
    ~SlowStartNotice();

  private:
    std::mutex lock_;
    std::condition_variable done_;
    bool over_ = false;
    std::thread thread_;
};

struct SignInContext {
    std::string apiHost;
    std::string accountsHost;
    bool tokensHeld = false;  // token files existed, so the first request went to apiHost
    std::string loginCommand; // how to sign in again, e.g. "cirrusvol login --settings DIR"
    std::string settingsFolder;
};

// The reason in plain words for the sign-in messages the back-end showed (the
// first one decides), or "" when there was none.
std::string SignInFailureReason(const std::vector<std::string>& messages,
                                const SignInContext& context);
