/*
 * Serves a mount's status over a Unix socket and holds the client call that asks it. open() binds
 * the socket in the first folder that will take it and starts serve(), which waits on the listener
 * and a stop pipe together and gives each connection a thread running answerOne().
 * AskStatusChannel is the other end: it sends one line, reads until the connection closes and
 * splits the exit status from the text. Both ends must agree on StatusSocketName and on that reply
 * format. The destructor stops the accepting thread first, then waits for the answers.
 */
#include "cli/status_channel.h"

#include "base/transfer_all.h"
#include "support/private_folder.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr int kRequestSeconds = 5; // a peer that sends no request line in this time is dropped

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well, so a path exactly as long as sun_path is refused; the
    // copy below takes size() + 1 bytes for it.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The first line the peer sends, up to a limit; "" when none comes in time.
std::string requestLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRequestSeconds * 1000) <= 0) return "";
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a socket error end the line just as a line feed does, and what was
        // collected so far is returned without the line feed.
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}
} // namespace

std::vector<std::string> StatusFolders(unsigned uid) {
    std::vector<std::string> out;
    std::string run = "/run/user/" + std::to_string(uid);
    struct stat st {};
    // The run folder is offered only when it is a directory that this uid owns; the one under /tmp
    // is added in either case and so comes last.
    if (stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
        out.push_back(run + "/cirrusvol");
    out.push_back("/tmp/cirrusvol-" + std::to_string(uid));
    return out;
}

std::string StatusSocketName(const std::string& mountPoint) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : mountPoint) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    // The name has a fixed length whatever the mount point: 6 characters, 16 hex digits and 5 more
    // make 27. The command computes it separately from the mount, so a change to the hash or the
    // format keeps it from finding mounts already running.
    std::snprintf(name, sizeof name, "mount-%016" PRIx64 ".sock", hash);
    return name;
}

// Folders are tried in order, and error keeps the reason of the last one that failed, so it may be
// filled even when the result is true. A failing socket() ends the search, as another folder would
// not change that.
bool StatusChannel::open(const std::vector<std::string>& folders, const std::string& mountPoint,
                         Answer answer, std::string& error) {
    answer_ = std::move(answer);
    for (const std::string& folder : folders) {
        std::string why;
        if (!EnsurePrivateFolder(folder, "the status folder", why) ||
            chmod(folder.c_str(), 0700) != 0) {
            error = why.empty() ? "cannot make " + folder + " private" : why;
            continue;
        }
        std::string path = folder + "/" + StatusSocketName(mountPoint);
        sockaddr_un address;
        if (!socketAddress(path, address)) {
            error = "the status socket's path is too long: " + path;
            continue;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        // A socket left by a mount that was killed: the mount point is free
        // again (this mount is starting on it), so nobody serves it.
        unlink(path.c_str());
        // bind creates the socket file with 0777 less the umask, here 0600, so there is no moment
        // when others could connect. The umask belongs to the whole process and is therefore put
        // back at once.
        mode_t old = umask(0177);
        int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        umask(old);
        if (bound != 0 || listen(fd, 8) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
            error = "cannot serve the status socket " + path + ": " + std::strerror(errno);
            close(fd);
            continue;
        }
        // A listenFd_ that is not negative also tells the destructor that there is a thread to
        // stop, so it is set only when nothing can send the loop to the next folder.
        listenFd_ = fd;
        path_ = path;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    return false;
}

StatusChannel::~StatusChannel() {
    if (listenFd_ < 0) return;
    (void)!write(stopPipe_[1], "x", 1);
    // serve() must be over before the loop below, since it is the other user of answering_. The
    // descriptors are closed only after that, as serve() polls them.
    thread_.join();
    for (auto& a : answering_) a->thread.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    unlink(path_.c_str());
}

void StatusChannel::serve() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is looked at before the listener, so connections still queued do not delay
        // the end.
        if ((p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Walks from the back so that an erase does not shift the entries still to be visited. The
        // join is short, because done is the last thing an answering thread sets.
        for (size_t i = answering_.size(); i-- > 0;) {
            if (!answering_[i]->done) continue;
            answering_[i]->thread.join();
            answering_.erase(answering_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Held through a pointer because the thread keeps the address in mine, which must stay
        // valid when the vector grows or erases.
        auto a = std::make_unique<Answering>();
        Answering* mine = a.get();
        a->thread = std::thread([this, fd, mine] {
            answerOne(fd);
            mine->done = true;
        });
        answering_.push_back(std::move(a));
    }
}

// Owns fd and closes it on both ways out; the close is what tells the asking side that the answer
// is complete.
void StatusChannel::answerOne(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
        SendAll(fd, "1\nrefused: this mount answers only the user who mounted it\n");
        close(fd);
        return;
    }
    std::string request = requestLine(fd);
    StatusAnswer a = answer_(request);
    SendAll(fd, std::to_string(a.exitStatus) + "\n" + a.text);
    close(fd);
}

StatusAnswer AskStatusChannel(const std::string& path, const std::string& request) {
    sockaddr_un address;
    if (!socketAddress(path, address)) return {1, "the status socket's path is too long: " + path};
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {1, std::string("socket: ") + std::strerror(errno)};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        StatusAnswer a{1, "cannot reach the mount's status socket " + path + ": " +
                              std::strerror(errno)};
        close(fd);
        return a;
    }
    SendAll(fd, request + "\n");
    std::string reply;
    ReadToEnd(fd, reply); // a connection broken off ends the reply too
    close(fd);
    size_t end = reply.find('\n');
    // The first line must consist of digits alone. "0\nidle" gives status 0 and the text "idle";
    // an empty reply, an empty first line or "1a\n" counts as no answer.
    if (end == std::string::npos || end == 0 || reply.find_first_not_of("0123456789") != end)
        return {1, "the mount ended the status connection without an answer\n"};
    return {std::atoi(reply.substr(0, end).c_str()), reply.substr(end + 1)};
}
