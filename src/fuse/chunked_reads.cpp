#include "fuse/chunked_reads.h"

#include <algorithm>
#include <cstring>
#include <utility>

bool ChunkedReads::seek(int64_t offset) {
    if (offset == position_) return true;
    if (!handle_.moveTo(offset)) return false;
    position_ = offset;
    return true;
}

uint8_t* ChunkedReads::spareBytes() {
    if (!spare_.bytes) spare_.bytes = BulkBuffer(chunkSize_);
    spare_.length = 0;
    return spare_.bytes.data();
}

// Makes the bytes a read brought into spare the newest chunk; the count, 0
// at the end, or a negative errno.
int ChunkedReads::takeChunk(int got) {
    if (got < 0) return got;
    spare_.start = position_;
    spare_.length = static_cast<size_t>(got);
    position_ += got;
    std::swap(chunks_[1], spare_);
    std::swap(chunks_[0], chunks_[1]);
    return got;
}

// Reads the next chunk of the handle, which becomes the newest.
int ChunkedReads::fillChunk() {
    uint8_t* into = spareBytes();
    return takeChunk(handle_.read(into, chunkSize_));
}

// Has the chunk after the newest read elsewhere.
void ChunkedReads::readAhead() {
    uint8_t* into = spareBytes();
    handle_.beginRead(into, chunkSize_);
    ahead_ = true;
}

void ChunkedReads::settle() {
    failedAt_ = -1;
    if (!ahead_) return;
    ahead_ = false;
    int got = 0;
    if (!handle_.endRead(got)) return;
    int64_t at = position_;
    got = takeChunk(got);
    if (got < 0) {
        failure_ = got;
        failedAt_ = at;
    }
}

// Copies what the chunks hold at at into buffer; the count (0: none).
size_t ChunkedReads::fromChunks(int64_t at, uint8_t* buffer, size_t size) const {
    for (const Chunk& chunk : chunks_) {
        if (!chunk.holds(at)) continue;
        size_t n = std::min(size, static_cast<size_t>(chunk.start + chunk.length - at));
        std::memcpy(buffer, chunk.bytes.data() + (at - chunk.start), n);
        return n;
    }
    return 0;
}

int ChunkedReads::read(uint8_t* buffer, size_t size, int64_t offset) {
    size_t done = 0;
    while (done < size) {
        int64_t at = offset + static_cast<int64_t>(done);
        size_t held = fromChunks(at, buffer + done, size - done);
        if (held > 0) {
            done += held;
            continue;
        }
        if (ahead_) {
            // A whole chunk read ahead (so reads go ahead) that this read goes
            // on into has the next one read ahead at once.
            settle();
            const Chunk& newest = chunks_[0];
            if (newest.holds(at) && newest.length == chunkSize_) readAhead();
            continue;
        }
        if (failedAt_ == at) {
            failedAt_ = -1;
            return done > 0 ? static_cast<int>(done) : failure_;
        }
        failedAt_ = -1;
        bool inSequence = at == position_;
        if (!seek(at)) break; // past the end
        int got;
        if (inSequence && size - done < chunkSize_) {
            got = fillChunk();
            if (got == static_cast<int>(chunkSize_) && readsAhead_) readAhead();
        } else {
            got = handle_.read(buffer + done, size - done);
            if (got > 0) {
                done += static_cast<size_t>(got);
                position_ += got;
            }
        }
        if (got < 0) return done > 0 ? static_cast<int>(done) : got;
        if (got == 0) break;
    }
    return static_cast<int>(done);
}
