#pragma once
// Memory for data streamed through in megabytes (the read-ahead's window, the
// bridge's chunks): mapped apart from the heap, on the host's large pages where
// it offers them, so that filling a buffer costs a page fault per 2 MiB rather
// than one per 4 KiB. A buffer that goes leaves its mapping for the next one of
// the same length (up to a bound; the kernel may take their pages back), which
// then costs no page fault at all. The bytes are not cleared. Any thread; one
// owner.
#include <cstddef>
#include <cstdint>

class BulkBuffer {
  public:
    BulkBuffer() = default;
    // Throws std::bad_alloc when the host has no memory to map.
    explicit BulkBuffer(size_t size);
    BulkBuffer(BulkBuffer&& other) noexcept;
    BulkBuffer& operator=(BulkBuffer&& other) noexcept;
    BulkBuffer(const BulkBuffer&) = delete;
    BulkBuffer& operator=(const BulkBuffer&) = delete;
    ~BulkBuffer();

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    void release();

    uint8_t* data_ = nullptr;
    size_t size_ = 0;   // as asked for
    size_t mapped_ = 0; // the length of the mapping at data_
};
