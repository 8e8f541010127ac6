#include "platform/bulk_memory.h"

#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace {
constexpr size_t kLargePage = 2u << 20;
constexpr size_t kPage = 4096;
size_t roundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// Mappings of buffers that went, kept for the next buffers of the same length:
// a fresh mapping costs a page fault for each page at its first use (on a
// virtual machine that gave its free memory back to the host, a slow one),
// and buffers of the same few lengths come and go with every open file. At
// most kKeptBytes are kept; their pages are marked free (MADV_FREE), so that
// the kernel takes them back under memory pressure and leaves them otherwise.
struct KeptMappings {
    static constexpr size_t kKeptBytes = 160u << 20;
    std::mutex lock;
    std::vector<std::pair<uint8_t*, size_t>> mappings; // the oldest first
    size_t bytes = 0;

    uint8_t* take(size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = mappings.rbegin(); it != mappings.rend(); ++it) {
            if (it->second != length) continue;
            uint8_t* data = it->first;
            mappings.erase(std::next(it).base());
            bytes -= length;
            return data;
        }
        return nullptr;
    }
    void keep(uint8_t* data, size_t length) {
        if (length > kKeptBytes) {
            munmap(data, length);
            return;
        }
        madvise(data, length, MADV_FREE);
        std::lock_guard<std::mutex> guard(lock);
        while (bytes + length > kKeptBytes) {
            munmap(mappings.front().first, mappings.front().second);
            bytes -= mappings.front().second;
            mappings.erase(mappings.begin());
        }
        mappings.emplace_back(data, length);
        bytes += length;
    }
};

// Never destroyed, so that buffers held by static objects may go at any time.
KeptMappings& keptMappings() {
    static auto* kept = new KeptMappings;
    return *kept;
}
} // namespace

BulkBuffer::BulkBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    // A buffer of a large page or more begins on one: map a large page more
    // than needed and give back what lies before and after.
    bool large = size >= kLargePage;
    size_t length = roundUp(size, large ? kLargePage : kPage);
    mapped_ = length;
    data_ = keptMappings().take(length);
    if (data_ != nullptr) return;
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
    if (data_ != nullptr) keptMappings().keep(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
}
