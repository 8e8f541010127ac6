#pragma once
// A listening socket on 127.0.0.1 for the browser's return from the consent
// page, and the connections it accepts. Both close their sockets when they go.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

using LoginClock = std::function<std::chrono::steady_clock::time_point()>;

class BrowserConnection {
  public:
    explicit BrowserConnection(int fd) : fd_(fd) {}
    ~BrowserConnection();
    BrowserConnection(const BrowserConnection&) = delete;
    BrowserConnection& operator=(const BrowserConnection&) = delete;
    // The request's head as it arrived (up to 8 KiB).
    const std::string& request() const { return request_; }
    // Reads the request's head until it is whole, 8 KiB have come or the
    // sender stops, and never past deadline as now reads it (however the bytes
    // trickle in).
    void readRequest(std::chrono::steady_clock::time_point deadline, const LoginClock& now);
    // Answers with a plain-text page and the given status.
    void answer(int status, const std::string& text);

  private:
    int fd_;
    std::string request_;
};

class LoopbackListener {
  public:
    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    // Listens on 127.0.0.1:port (0: a free port). False with the reason in error.
    bool listen(int port, std::string& error);
    int port() const { return port_; }
    int fd() const { return fd_; }
    // A connection gets this long to send its request's head.
    static constexpr std::chrono::seconds kRequestTime{5};
    // Accepts a waiting connection and reads its request for kRequestTime at
    // most, and not past deadline; null when none waits.
    std::unique_ptr<BrowserConnection> accept(std::chrono::steady_clock::time_point deadline,
                                              const LoginClock& now);

  private:
    int fd_ = -1;
    int port_ = 0;
};
