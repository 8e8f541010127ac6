/*
 * Converts between C strings and BCPL strings, with one routine doing the cutting and writing for
 * given and newly allocated buffers alike.
 */
#include "platform/bcpl_strings.h"

#include "platform/exec_memory.h"

#include <algorithm>
#include <cstring>

size_t StoreBcplString(void* buffer, size_t capacity, const char* text) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    // The length byte and the closing zero take two bytes, so a capacity of 80 keeps at most 78
    // characters.
    size_t n = std::min({std::strlen(text), kBcplMaxLength, capacity - 2});
    bytes[0] = static_cast<unsigned char>(n);
    std::memcpy(bytes + 1, text, n);
    bytes[n + 1] = 0;
    return n;
}

unsigned char* AllocBcplString(const char* text) {
    // "abc" takes 5 bytes.
    size_t size = std::min(std::strlen(text), kBcplMaxLength) + 2;
    auto* block = static_cast<unsigned char*>(AllocVec(size, MEMF_PUBLIC | MEMF_CLEAR));
    if (block != nullptr) StoreBcplString(block, size, text);
    return block;
}

std::string_view BcplChars(const void* block) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return {reinterpret_cast<const char*>(bytes + 1), bytes[0]};
}

void CopyBstrName(BSTR name, char* buffer) {
    buffer[0] = 0;
    if (name == 0) return;
    std::string_view chars = BcplChars(BADDR(name));
    std::memcpy(buffer, chars.data(), chars.size());
    buffer[chars.size()] = 0;
}
