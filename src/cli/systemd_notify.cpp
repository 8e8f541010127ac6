/*
 * Sends one datagram to the Unix socket named by the environment, over a descriptor opened and
 * closed within the call, so nothing is kept between calls.
 */
#include "cli/systemd_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool NotifySystemd(const char* state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (socketPath[0] == '@') address.sun_path[0] = 0; // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The size ends at the name's last byte: in an abstract address each counted byte is part of
    // the name, so trailing zeros would name another socket.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(std::strlen(state));
}
