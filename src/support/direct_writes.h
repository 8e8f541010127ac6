#pragma once
// Writes of content that streams through once (what a first read brings into
// the content cache): the aligned middle of each write goes to the disk
// without passing the page cache (O_DIRECT), which spares the allocation of a
// fresh page for every 4 KiB written; the unaligned ends, and every write on a
// file system that does not allow it, go through the page cache as usual.
// Reads of the file see both alike. One thread at a time; one owner.
#include <cstddef>
#include <cstdint>
#include <string>

class DirectWrites {
  public:
    // The alignment of offsets, lengths and memory that a direct write needs.
    static constexpr size_t kAlignment = 4096;

    // For the file at path, also open buffered as bufferedFd (which the caller
    // keeps open for as long as this lives).
    DirectWrites(const std::string& path, int bufferedFd);
    DirectWrites(const DirectWrites&) = delete;
    DirectWrites& operator=(const DirectWrites&) = delete;
    ~DirectWrites();

    // Writes n bytes at offset; false when the disk refused some of them.
    bool writeAt(int64_t offset, const void* data, size_t n);
    // Whether writes may go direct (for tests: false once the file system refused).
    bool direct() const { return !refused_; }

  private:
    bool buffered(int64_t offset, const char* data, size_t n) const;
    std::string path_;
    int buffered_;
    int direct_ = -1; // opened by the first write that can go direct
    bool refused_ = false;
};
