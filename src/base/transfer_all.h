#pragma once
// Moving a whole run of bytes through a call that may move fewer than asked (a
// pipe, socket or disk near full, a large request) or be interrupted by a
// signal before it moves any. Any thread; nothing is shared.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Calls step(done, left) until n bytes have moved: step moves up to left bytes
// starting done bytes into the run and answers as read(2)/write(2) do (the
// count moved, or -1 with errno). Asked again on EINTR, and on from where a
// short count stopped. False at the first other error or at a step that moves
// nothing (the end of a file being read); errno is then the failing call's,
// or untouched after a count of 0. True at once for n == 0.
template <typename Step> bool TransferAll(size_t n, Step&& step) {
    size_t done = 0;
    while (done < n) {
        ssize_t moved = step(done, n - done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<size_t>(moved);
    }
    return true;
}

// TransferAll over write(2), pwrite(2), pread(2) and send(2) with MSG_NOSIGNAL
// (a peer gone answers EPIPE, not the signal). ReadAllAt is false where the
// file ends before n bytes.
bool WriteAll(int fd, const void* data, size_t n);
bool WriteAll(int fd, const std::string& text);
bool WriteAllAt(int fd, int64_t offset, const void* data, size_t n);
bool ReadAllAt(int fd, int64_t offset, void* data, size_t n);
bool SendAll(int fd, const void* data, size_t n);
bool SendAll(int fd, const std::string& text);
