#include "support/direct_writes.h"

#include "base/transfer_all.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

DirectWrites::DirectWrites(const std::string& path, int bufferedFd)
    : path_(path), buffered_(bufferedFd) {}

DirectWrites::~DirectWrites() {
    if (direct_ >= 0) close(direct_);
}

bool DirectWrites::buffered(int64_t offset, const char* data, size_t n) const {
    return n == 0 || WriteAllAt(buffered_, offset, data, n);
}

bool DirectWrites::writeAt(int64_t offset, const void* data, size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    const auto unit = static_cast<int64_t>(kAlignment);
    int64_t first = (offset + unit - 1) / unit * unit;
    int64_t last = (offset + static_cast<int64_t>(n)) / unit * unit;
    // Memory and file offsets must be aligned alike for the middle to go direct.
    bool aligned =
        first < last && reinterpret_cast<uintptr_t>(bytes + (first - offset)) % kAlignment == 0;
    if (!aligned || refused_) return buffered(offset, bytes, n);
    // Opened at the first write with an aligned middle: a small file's write
    // has none.
    if (direct_ < 0) direct_ = ::open(path_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW);
    if (direct_ < 0) {
        refused_ = true;
        return buffered(offset, bytes, n);
    }
    if (!buffered(offset, bytes, static_cast<size_t>(first - offset))) return false;
    const char* middle = bytes + (first - offset);
    auto length = static_cast<size_t>(last - first);
    if (!WriteAllAt(direct_, first, middle, length)) {
        // A file system that takes no direct writes (tmpfs, some network ones,
        // an emulated host) says so at the first: from then on everything goes
        // buffered, and a full disk then fails there too.
        close(direct_);
        direct_ = -1;
        refused_ = true;
        if (!buffered(first, middle, length)) return false;
    }
    return buffered(last, bytes + (last - offset),
                    static_cast<size_t>(offset + static_cast<int64_t>(n) - last));
}
