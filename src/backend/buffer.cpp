/*
 * Stores file bytes in equal chunks, byte p lying in chunk p / kChunkSize at offset p %
 * kChunkSize. write() adds chunks as needed but leaves `size` alone, while readAt() stops at
 * `size`, so new bytes can be read only once the owner has raised it. read() is readAt() at
 * `position`, which write() moves too.
 */
#include "backend/buffer.h"

#include "backend/background_export.h"
#include "backend/read_ahead.h"
#include "backend/transfer_progress.h"

#include <cstdlib>
#include <cstring>

cBuffer::cBuffer() = default;

cBuffer::~cBuffer() {
    clear();
}

bool cBuffer::write(const void* data, uint32_t n) {
    const auto* from = static_cast<const uint8_t*>(data);
    if (position < 0) return false;
    while (n > 0) {
        uint64_t pos = static_cast<uint64_t>(position);
        uint32_t o = static_cast<uint32_t>(pos % kChunkSize);
        // A piece ends at its chunk's edge: 10 bytes at position 65530 go as 6 bytes at offset
        // 65530 of chunk 0, then 4 at offset 0 of chunk 1.
        uint32_t m = n < kChunkSize - o ? n : kChunkSize - o;
        uint64_t f = pos / kChunkSize;
        while (chunks.count() <= f) {
            auto* chunk = static_cast<uint8_t*>(std::malloc(kChunkSize));
            if (chunk == nullptr) return false;
            if (!chunks.add(chunk)) {
                // clear() frees only what the list holds, so a chunk it did not accept is freed
                // here.
                std::free(chunk);
                return false;
            }
        }
        std::memcpy(chunks[static_cast<uint32_t>(f)] + o, from, m);
        position += m;
        from += m;
        n -= m;
    }
    return true;
}

int64_t cBuffer::readAt(int64_t offset, void* data, size_t n) const {
    if (offset < 0 || offset >= size) return 0;
    // The test above makes size - offset positive, so the unsigned comparison holds even for an n
    // too large for int64_t.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(size - offset))
        n = static_cast<size_t>(size - offset);
    auto* to = static_cast<uint8_t*>(data);
    size_t left = n;
    uint64_t pos = static_cast<uint64_t>(offset);
    while (left > 0) {
        uint32_t o = static_cast<uint32_t>(pos % kChunkSize);
        size_t m = left < kChunkSize - o ? left : kChunkSize - o;
        std::memcpy(to, chunks[static_cast<uint32_t>(pos / kChunkSize)] + o, m);
        to += m;
        left -= m;
        pos += m;
    }
    return static_cast<int64_t>(n);
}

uint32_t cBuffer::read(void* data, uint32_t n) {
    int64_t copied = readAt(position, data, n);
    position += copied;
    return static_cast<uint32_t>(copied);
}

// `mode`, `lock`, `readAhead`, `download` and `cached` keep their values.
void cBuffer::clear() {
    for (uint8_t* chunk : chunks) std::free(chunk);
    chunks.clear();
    exported.reset();
    if (exporting) exporting->abandoned = true; // its worker ends it and drops the spool file
    exporting.reset();
    size = 0;
    position = 0;
}
