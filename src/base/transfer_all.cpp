/*
 * Binds the header's loops to the system calls for files, pipes and sockets. Each function hands
 * over a lambda that makes a single call for the part still open, and the loop decides whether to
 * ask again, go on or give up. The forms that take a string pass its bytes to the pointer forms.
 */
#include "base/transfer_all.h"

#include <sys/socket.h>
#include <unistd.h>

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    return TransferAll(n,
                       [&](size_t done, size_t left) { return ::write(fd, bytes + done, left); });
}

bool WriteAll(int fd, const std::string& text) {
    return WriteAll(fd, text.data(), text.size());
}

bool WriteAllAt(int fd, int64_t offset, const void* data, size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    return TransferAll(n, [&](size_t done, size_t left) {
        // The file position has to move on with the bytes: if 3000 of 8192 bytes go out at offset
        // 100, the next call writes 5192 bytes at 3100.
        return ::pwrite(fd, bytes + done, left,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
}

bool ReadAllAt(int fd, int64_t offset, void* data, size_t n) {
    auto* bytes = static_cast<char*>(data);
    return TransferAll(n, [&](size_t done, size_t left) {
        return ::pread(fd, bytes + done, left,
                       static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
}

bool SendAll(int fd, const void* data, size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    return TransferAll(
        n, [&](size_t done, size_t left) { return ::send(fd, bytes + done, left, MSG_NOSIGNAL); });
}

bool ReadToEnd(int fd, std::string& out, size_t limit) {
    return ReadUntilEnd(out, limit,
                        [fd](char* buffer, size_t size) { return ::read(fd, buffer, size); });
}

bool SendAll(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
}
