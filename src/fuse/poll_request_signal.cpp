#include "fuse/poll_request_signal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// What the signal handler reaches: one object of the class at a time.
struct SignalRoute {
    // The write end of the live object's pipe; the handler writes one byte per
    // signal (async-signal-safe).
    volatile sig_atomic_t wakeFd = -1;
    struct sigaction former = {}; // SIGUSR1's handling before the object
};
SignalRoute route;

void onSigusr1(int) {
    int saved = errno;
    int fd = route.wakeFd;
    if (fd >= 0) (void)!write(fd, "s", 1);
    errno = saved;
}

constexpr char kStop = 'q';
} // namespace

PollRequestSignal::PollRequestSignal(std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    // A full pipe drops the byte: a poll is already due then.
    fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] {
        char buffer[64];
        for (;;) {
            ssize_t n = read(pipe_[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == kStop) return;
            onSignal_();
        }
    });
    route.wakeFd = pipe_[1];
    struct sigaction action = {};
    action.sa_handler = onSigusr1;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, &route.former);
}

PollRequestSignal::~PollRequestSignal() {
    if (!thread_.joinable()) return;
    sigaction(SIGUSR1, &route.former, nullptr);
    route.wakeFd = -1;
    // Blocking now, so that the stop byte cannot be dropped.
    fcntl(pipe_[1], F_SETFL, 0);
    (void)!write(pipe_[1], &kStop, 1);
    thread_.join();
    close(pipe_[0]);
    close(pipe_[1]);
}
