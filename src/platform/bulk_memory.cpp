#include "platform/bulk_memory.h"

#include <new>
#include <sys/mman.h>
#include <utility>

namespace {
constexpr size_t kLargePage = 2u << 20;
constexpr size_t kPage = 4096;
size_t roundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}
} // namespace

BulkBuffer::BulkBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    // A buffer of a large page or more begins on one: map a large page more
    // than needed and give back what lies before and after.
    bool large = size >= kLargePage;
    size_t length = roundUp(size, large ? kLargePage : kPage);
    size_t slack = large ? kLargePage : 0;
    void* area =
        mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    auto* first = static_cast<uint8_t*>(area);
    auto* aligned = first;
    if (large) {
        aligned =
            reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(first), kLargePage));
        if (aligned > first) munmap(first, static_cast<size_t>(aligned - first));
        size_t after = static_cast<size_t>(first + length + slack - (aligned + length));
        if (after > 0) munmap(aligned + length, after);
        // Only a hint: without large pages the buffer works all the same.
        madvise(aligned, length, MADV_HUGEPAGE);
    }
    data_ = aligned;
    mapped_ = length;
}

BulkBuffer::BulkBuffer(BulkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

BulkBuffer& BulkBuffer::operator=(BulkBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

BulkBuffer::~BulkBuffer() {
    release();
}

void BulkBuffer::release() {
    if (data_ != nullptr) munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
}
