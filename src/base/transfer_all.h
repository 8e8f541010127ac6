#pragma once
// Moving a whole run of bytes, or everything up to the end, through a call that
// may move fewer than asked (a pipe, socket or disk near full, a large request)
// or be interrupted by a signal before it moves any. Any thread; nothing is
// shared.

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

// Calls step(buffer, size) until it answers 0 (the end), appending what each
// call read to out: step reads up to size bytes into buffer and answers as
// read(2) does. Asked again on EINTR. False at another error (errno the
// call's) or once out holds more than limit bytes; what was read stays in out.
template <typename Step> bool ReadUntilEnd(std::string& out, size_t limit, Step&& step) {
    char buffer[8192];
    for (;;) {
        ssize_t got = step(buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, static_cast<size_t>(got));
        if (out.size() > limit) return false;
    }
}

// ReadUntilEnd over read(2): a file, a pipe or a socket to its end.
bool ReadToEnd(int fd, std::string& out, size_t limit = SIZE_MAX);

// TransferAll over write(2), pwrite(2), pread(2) and send(2) with MSG_NOSIGNAL
// (a peer gone answers EPIPE, not the signal). ReadAllAt is false where the
// file ends before n bytes.
bool WriteAll(int fd, const void* data, size_t n);
bool WriteAll(int fd, const std::string& text);
bool WriteAllAt(int fd, int64_t offset, const void* data, size_t n);
bool ReadAllAt(int fd, int64_t offset, void* data, size_t n);
bool SendAll(int fd, const void* data, size_t n);
bool SendAll(int fd, const std::string& text);
