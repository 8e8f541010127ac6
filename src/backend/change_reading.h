#pragma once
// Reading the change feed page after page, and the thread that does it beside
// the task process on a connection of its own.
#include "backend/change_feed.h"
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

// What one read of the change feed brought: the pages read, in feed order, and
// whether it reached the feed's present (ok) or ended on a failure (the pages
// before the failure still count; the next read starts after the last of them).
struct ChangeRead {
    std::vector<ChangePage> pages;
    bool ok = false;
    CloudFailure failure = CloudFailure::None;
    std::string why;                   // a failure's text for the log, "" when ok
    std::vector<std::string> logLines; // what the read noticed on the way (entries left out)
};

// Fetches the page of token into page; false with failure and why when it cannot.
using ChangePageFetch = std::function<bool(const std::string& token, ChangePage& page,
                                           CloudFailure& failure, std::string& why)>;

// Reads from token on, following each page's nextPageToken, until a page names
// the token to start from next time. A page token named twice ends the read
// (ok, what was read counts): a feed that loops cannot hold anything up.
ChangeRead ReadChangePages(const std::string& token, const ChangePageFetch& fetch);

// The token the next read starts from after read, or "" when read brought no
// page (the next read starts where this one did).
std::string NextChangeToken(const ChangeRead& read);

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
