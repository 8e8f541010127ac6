// Fuzz target: a whole reply, status line and headers first, as the request
// path takes it from a server: a loopback server answers every attempt with
// the input's bytes and closes, and the request runs through the retry loop on
// made-up time. Reaches what a hostile server's headers reach (the status line,
// Retry-After, Content-Range of a ranged read): nothing may throw, hang or ask
// for a wait longer than the cap.
#include "backend/http_layer.h"
#include "backend/range_reply.h"
#include "backend/reply_text.h"
#include "backend/server_numbers.h"
#include "base/log.h"
#include "base/transfer_all.h"
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Serves the reply of the current input to every connection, then closes it.
class LoopbackServer {
  public:
    LoopbackServer() {
        listener_ = ListenOnLoopback(port_);
        if (listener_ < 0) __builtin_trap();
        std::thread([this] { serve(); }).detach(); // lives as long as the process
    }
    int port() const { return port_; }
    void answer(std::string reply) {
        std::lock_guard<std::mutex> guard(lock_);
        reply_ = std::move(reply);
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::string reply_;

    void serve() {
        for (;;) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // The request, up to the end of its head (a GET has no body).
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(lock_);
                reply = reply_;
            }
            WriteAll(fd, reply);
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }
};

// Made-up time: a sleep moves the clock; a wait the policy asks for must stay
// within the cap (and its jitter).
class MadeUpTime : public RetryEnvironment {
  public:
    double now() override { return now_; }
    void sleep(double seconds) override {
        if (!(seconds >= 0 && seconds <= kLongestRetryAfter + 60)) __builtin_trap();
        now_ += seconds;
    }
    double jitter(double bound) override { return bound / 2; }
    void log(const std::string&) override {}

  private:
    double now_ = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static LoopbackServer server;
    static auto time = std::make_shared<MadeUpTime>();
    static const bool started = (StartHttpLibrary(), SetLogThreshold(LogLevel::Error), true);
    (void)started;
    server.answer(std::string(reinterpret_cast<const char*>(data), size));
    HttpSettings settings;
    settings.environment = time;
    settings.retry.tries = 3;
    // Made-up time: every repeat the policy allows runs, so a wait past the
    // cap would show in a sleep.
    settings.retry.budgetSeconds = 1e12;
    HttpHandle handle(settings);
    cReplyText reply;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    HttpResult about = runRequestOn(handle, reply, HttpRequest::get(base + "/drive/v2/about", {}));
    // A ranged read, as a download asks for one and checks what came.
    constexpr int64_t kOffset = 1000;
    uint8_t window[4096];
    HttpRequest ranged = HttpRequest::get(base + "/content", {"Range: bytes=1000-5095"});
    ranged.into = ReplyTarget::toMemory(window, sizeof window);
    HttpResult read = runRequestOn(handle, reply, ranged);
    int64_t delivered = deliveredRange(read.status, read.header("content-range"), read.received,
                                       kOffset, sizeof window);
    for (const HttpResult& r : {about, read})
        if (r.status < 0 || r.status > 999 || r.attempts < 1 || r.attempts > settings.retry.tries)
            __builtin_trap();
    if (delivered > static_cast<int64_t>(sizeof window) || delivered < -1) __builtin_trap();
    return 0;
}
