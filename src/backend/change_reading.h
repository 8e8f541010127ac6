#pragma once
// The thread that reads the change feed beside the task process, on a
// connection of its own (page after page: change_pages.h).
#include "backend/change_feed.h"
#include "backend/change_pages.h"
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"
#include "backend/reply_text.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// How a change-feed thread asks for one page: the address of the page of a
// token, and the header line that carries the access token.
struct ChangeFeedSource {
    std::function<std::string(const std::string& token)> pageUrl;
    std::string bearerLine;
};

// One thread with an HTTP handle of its own that reads the change feed when
// asked. begin() and take() run on the task process; the read runs on the
// thread, which calls ready() once its result can be taken. The destructor
// ends a read in progress (within about a second) and joins the thread.
class ChangeFeedReader {
  public:
    explicit ChangeFeedReader(HttpSettings settings);
    ChangeFeedReader(const ChangeFeedReader&) = delete;
    ChangeFeedReader& operator=(const ChangeFeedReader&) = delete;
    ~ChangeFeedReader();

    // Starts reading from token on; false while a read runs or waits to be taken.
    bool begin(const std::string& token, ChangeFeedSource source, std::function<void()> ready);
    // The finished read, once; nothing while it runs.
    std::optional<ChangeRead> take();

  private:
    void run();
    ChangeRead readNow(const std::string& token, const ChangeFeedSource& source);

    HttpHandle handle_;
    cReplyText reply_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool busy_ = false; // a read is asked for, running or not yet taken
    std::string token_;
    ChangeFeedSource source_;
    std::function<void()> ready_;
    std::optional<ChangeRead> result_;
    std::thread thread_;
};
