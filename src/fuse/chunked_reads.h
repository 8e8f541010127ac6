#pragma once
// The reads of one open file through the bridge, as the handler's handle
// serves them. Read in sequence, the handle is asked for a chunk at a time
// (chunkSize bytes, more than the kernel asks for at once), and the kernel's
// reads take their bytes from it; while they do, the chunk after it is read
// on another thread, so that one such read is under way all along a read in
// sequence (the handler's round trip and its copy overlap the kernel's work).
// The last two chunks stay for the kernel's reads that overtook others. A
// read elsewhere, or one longer than a chunk, goes to the handle as it is.
//
// Threads: one caller at a time (the open file's turn); the read made ahead
// runs elsewhere and is collected (settle) before any other call on the
// handle. Memory: three chunks, taken as they are first needed.
#include "platform/bulk_memory.h"

#include <cstddef>
#include <cstdint>

class ChunkedReads {
  public:
    // The handler's handle, as the reads use it.
    class Handle {
      public:
        virtual ~Handle() = default;
        // Moves the handle to offset; false when that lies past the end.
        virtual bool moveTo(int64_t offset) = 0;
        // Reads up to n bytes into buffer: the count, 0 at the end, or a
        // negative errno.
        virtual int read(uint8_t* buffer, size_t n) = 0;
        // Begins the same read on another thread; endRead follows.
        virtual void beginRead(uint8_t* buffer, size_t n) = 0;
        // Waits for the read begun: true with its outcome (as read's) in got;
        // false when it was withdrawn before it was sent.
        virtual bool endRead(int& got) = 0;
    };

    explicit ChunkedReads(Handle& handle) : handle_(handle) {}
    ChunkedReads(const ChunkedReads&) = delete;
    ChunkedReads& operator=(const ChunkedReads&) = delete;

    // Set at open: the chunk's size, and whether chunks are read ahead (not
    // for a file open for writing, whose content the next write changes).
    void shape(size_t chunkSize, bool readsAhead) {
        chunkSize_ = chunkSize;
        readsAhead_ = readsAhead;
    }
    // Reads up to size bytes at offset into buffer: the count (fewer at the
    // end of the file), or a negative errno when none could be read.
    int read(uint8_t* buffer, size_t size, int64_t offset);
    // Collects the read made ahead, if any, before another call on the
    // handle: its bytes become the newest chunk, its failure waits for the
    // read of its bytes.
    void settle();
    // Moves the handle to offset; false when that lies past the end.
    bool seek(int64_t offset);
    // The handle moved on by n bytes (written through it).
    void movedOn(int64_t n) { position_ += n; }
    // The content was cut to size: the handle stands there at most.
    void cutAt(int64_t size) {
        if (position_ > size) position_ = size;
    }
    // The content changed through this file: what the chunks hold is old.
    void dropChunks() {
        for (Chunk& chunk : chunks_) chunk.length = 0;
    }

  private:
    struct Chunk {
        BulkBuffer bytes;
        int64_t start = 0;
        size_t length = 0;
        bool holds(int64_t at) const {
            return at >= start && at < start + static_cast<int64_t>(length);
        }
    };
    size_t fromChunks(int64_t at, uint8_t* buffer, size_t size) const;
    uint8_t* spareBytes();
    int takeChunk(int got);
    int fillChunk();
    void readAhead();

    Handle& handle_;
    size_t chunkSize_ = 4u << 20;
    bool readsAhead_ = true;
    int64_t position_ = 0; // where the handle stands
    Chunk chunks_[2];      // the newest first
    // The read of the chunk after the newest, made ahead into spare_ while
    // ahead_; a failed one leaves its errno for the read that wants the bytes
    // at failedAt_.
    Chunk spare_;
    bool ahead_ = false;
    int failure_ = 0;
    int64_t failedAt_ = -1;
};
