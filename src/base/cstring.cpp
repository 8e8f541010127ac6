/*
 * Holds a text in one buffer from the string's allocator. The constructors start from an empty
 * one-byte string and fill it through assign. Both assign and append get their room from
 * reserveExact, which lets go of the old buffer after the new one is in hand, so a refused
 * allocation leaves the text as it was.
 */
#include "base/cstring.h"

#include <cstring>

cString::cString(cAllocator& allocator)
    : data_(static_cast<char*>(allocator.obtain(1))), capacity_(1), length_(1),
      allocator_(&allocator) {
    // Capacity 0 makes the next assign or append ask the allocator again.
    if (data_ == nullptr)
        capacity_ = 0;
    else
        data_[0] = 0;
}

cString::cString(const char* text, cAllocator& allocator) : cString(allocator) {
    assign(text);
}

cString::cString(const cString& other) : cString(*other.allocator_) {
    assign(other.data_, other.length_ - 1);
}

cString& cString::operator=(const cString& other) {
    if (this != &other) assign(other.data_, other.length_ - 1);
    return *this;
}

cString::~cString() {
    allocator_->release(data_);
}

bool cString::reserveExact(uint32_t length, bool keep) {
    if (capacity_ >= length) return true;
    char* block = static_cast<char*>(allocator_->obtain(length));
    if (block == nullptr) return false;
    if (keep && data_ != nullptr) std::memcpy(block, data_, length_);
    allocator_->release(data_);
    data_ = block;
    capacity_ = length;
    return true;
}

bool cString::assign(const char* text) {
    return assign(text, text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)));
}

bool cString::assign(const char* text, uint32_t n) {
    if (text == nullptr) n = 0;
    // reserveExact could release the very bytes text points at.
    if (n > 0 && text >= data_ && text < data_ + capacity_) {
        // Assigning a part of itself: copy through a temporary string.
        cString copy(*allocator_);
        copy.assign(text, n);
        return assign(copy.data_, n);
    }
    // The extra byte is for the zero; the old bytes need no copy, since they are overwritten.
    if (!reserveExact(n + 1, false)) return false;
    if (n > 0) std::memcpy(data_, text, n);
    data_[n] = 0;
    length_ = n + 1;
    return true;
}

bool cString::append(char c) {
    if (!reserveExact(length_ + 1, true)) return false;
    // With "abc" the length is 4: the new character lands on the old zero at index 3, the new zero
    // at index 4.
    data_[length_ - 1] = c;
    data_[length_] = 0;
    length_++;
    return true;
}

bool cString::append(const char* text) {
    for (; text != nullptr && *text; ++text)
        if (!append(*text)) return false;
    return true;
}

bool cString::sameText(const cString& other) const {
    return length_ == other.length_ && std::strcmp(data_, other.data_) == 0;
}

bool cString::sameText(const char* text) const {
    return text != nullptr && length_ == std::strlen(text) + 1 && std::strcmp(data_, text) == 0;
}
