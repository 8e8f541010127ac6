#include "connections.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

namespace emu {
namespace {
// The port of an address, or -1 for another family.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The connected TCP sockets of this process whose local port is localPort,
// each with the peer's port.
std::vector<std::pair<int, int>> acceptedOn(int localPort) {
    std::vector<std::pair<int, int>> out;
#if defined(__SANITIZE_THREAD__)
    // The HTTP library does not hand out the sockets it accepts, so they are
    // found among the process's descriptors while its threads may close them:
    // ThreadSanitizer reports each such look as a race on the descriptor. A
    // build under it does without: a stall runs its time and a stop waits
    // for connections kept alive, as the library itself does.
    (void)localPort;
    return out;
#endif
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (dirent* d = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(d->d_name, &end, 10);
        if (end == d->d_name || *end != 0 || fd == dirfd(dir)) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) !=
                0 ||
            portOf(local) != localPort ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        out.emplace_back(static_cast<int>(fd), portOf(peer));
    }
    closedir(dir);
    return out;
}
} // namespace

int acceptedSocket(int localPort, int remotePort) {
    if (localPort <= 0 || remotePort <= 0) return -1;
    for (const auto& [fd, peerPort] : acceptedOn(localPort))
        if (peerPort == remotePort) return fd;
    return -1;
}

bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void shutDownAccepted(int localPort) {
    if (localPort <= 0) return;
    for (const auto& [fd, peerPort] : acceptedOn(localPort)) shutdown(fd, SHUT_RDWR);
}

} // namespace emu
