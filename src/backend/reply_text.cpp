#include "backend/reply_text.h"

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
