#include "backend/buffer.h"

#include "backend/read_ahead.h"

#include <cstdlib>
#include <cstring>

cBuffer::cBuffer() = default;

cBuffer::~cBuffer() {
    clear();
}

bool cBuffer::write(const void* data, uint32_t n) {
    const auto* from = static_cast<const uint8_t*>(data);
    while (n > 0) {
        uint32_t m = n > kChunkSize ? kChunkSize : n;
        uint32_t pos = static_cast<uint32_t>(position);
        uint32_t f = pos / kChunkSize, o = pos % kChunkSize, room = kChunkSize - o;
        while (chunks.count() <= (pos + m - 1) / kChunkSize) {
            auto* chunk = static_cast<uint8_t*>(std::malloc(kChunkSize));
            if (chunk == nullptr) return false;
            if (!chunks.add(chunk)) {
                std::free(chunk);
                return false;
            }
        }
        if (m <= room) {
            std::memcpy(chunks[f] + o, from, m);
        } else {
            std::memcpy(chunks[f] + o, from, room);
            std::memcpy(chunks[f + 1], from + room, m - room);
        }
        position += static_cast<int32_t>(m);
        from += m;
        n -= m;
    }
    return true;
}

uint32_t cBuffer::read(void* data, uint32_t n) {
    if (position < 0 || size < 0) return 0;
    uint32_t pos = static_cast<uint32_t>(position), end = static_cast<uint32_t>(size);
    if (static_cast<uint64_t>(pos) + n > end) {
        if (pos >= end) return 0;
        n = end - pos;
    }
    if (n == 0) return 0;
    auto* to = static_cast<uint8_t*>(data);
    uint32_t left = n;
    while (left > 0) {
        pos = static_cast<uint32_t>(position);
        uint32_t o = pos % kChunkSize;
        uint32_t m = left < kChunkSize - o ? left : kChunkSize - o;
        std::memcpy(to, chunks[pos / kChunkSize] + o, m);
        to += m;
        left -= m;
        position += static_cast<int32_t>(m);
    }
    return n;
}

void cBuffer::clear() {
    for (uint8_t* chunk : chunks) std::free(chunk);
    chunks.clear();
    size = 0;
    position = 0;
}
