#pragma once
// A listening socket on 127.0.0.1 for the browser's return from the consent
// page, and the connections it accepts. Both close their sockets when they go.
#include <memory>
#include <string>

class BrowserConnection {
  public:
    explicit BrowserConnection(int fd) : fd_(fd) {}
    ~BrowserConnection();
    BrowserConnection(const BrowserConnection&) = delete;
    BrowserConnection& operator=(const BrowserConnection&) = delete;
    // The request's head as it arrived (up to 8 KiB).
    const std::string& request() const { return request_; }
    // Reads the request's head, waiting at most a few seconds for it.
    void readRequest();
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
    // Accepts a waiting connection and reads its request; null when none waits.
    std::unique_ptr<BrowserConnection> accept();

  private:
    int fd_ = -1;
    int port_ = 0;
};
