/*
 * Catches the browser's redirect at login over plain HTTP on the loopback address. listen() has to
 * succeed first; accept() then takes one connection, reads its request head and hands it over, so
 * that the caller can look at request() and reply through answer(). The caller owns the
 * connection, and dropping it closes the socket.
 */
#include "cli/loopback_listener.h"

#include "base/transfer_all.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

BrowserConnection::~BrowserConnection() {
    close(fd_);
}

void BrowserConnection::readRequest(std::chrono::steady_clock::time_point deadline,
                                    const LoginClock& now) {
    char buffer[8192];
    while (request_.size() < sizeof buffer && request_.find("\r\n\r\n") == std::string::npos) {
        // The poll gets only what is left until the deadline, measured again each round; less than
        // a millisecond rounds to 0 and ends the reading.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
        if (left <= 0) return;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
        // Asks for no more than the room that remains: with 8000 bytes held, at most 192 more.
        ssize_t n = recv(fd_, buffer, sizeof buffer - request_.size(), 0);
        if (n <= 0) return;
        request_.append(buffer, static_cast<size_t>(n));
    }
}

void BrowserConnection::answer(int status, const std::string& text) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    SendAll(fd_, reply);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

bool LoopbackListener::listen(int port, std::string& error) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // Asked back from the socket because for port 0 the kernel picks the number.
    port_ = ntohs(address.sin_port);
    return true;
}

std::unique_ptr<BrowserConnection>
LoopbackListener::accept(std::chrono::steady_clock::time_point deadline, const LoginClock& now) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return nullptr;
    auto connection = std::make_unique<BrowserConnection>(client);
    // The earlier limit wins: with 3 seconds left until deadline the sender gets 3, not 5.
    connection->readRequest(std::min(deadline, now() + kRequestTime), now);
    return connection;
}
