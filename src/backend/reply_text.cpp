/*
 * Keeps a reply in one heap block: append has reserve make room, copies the new bytes behind the
 * held ones and sets the closing zero again. A failed call leaves the held text as it was.
 */
#include "backend/reply_text.h"

#include <cstring>

cReplyText::cReplyText()
    : data_(static_cast<char*>(std::calloc(kInitial + 1, 1))), capacity_(data_ ? kInitial : 0) {}

bool cReplyText::reserve(uint32_t n) {
    if (n <= capacity_) return true;
    if (n > kBound) return false;
    uint32_t grown = capacity_ == 0 ? kInitial : capacity_;
    while (grown < n) grown = grown > kBound / 2 ? kBound : grown * 2;
    auto* block = static_cast<char*>(std::realloc(data_, static_cast<size_t>(grown) + 1));
    if (block == nullptr) return false;
    data_ = block;
    capacity_ = grown;
    return true;
}

bool cReplyText::append(const char* bytes, size_t n) {
    // With received within kBound the subtraction cannot wrap, and testing n against it first
    // keeps the cast to 32 bits from dropping high bits.
    if (n > kBound - received || !reserve(received + static_cast<uint32_t>(n))) return false;
    std::memcpy(data_ + received, bytes, n);
    received += static_cast<uint32_t>(n);
    data_[received] = 0;
    return true;
}
