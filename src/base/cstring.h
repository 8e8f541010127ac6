#pragma once
#include "base/allocator.h"

#include <cstdint>

// The program's string. The length counts the terminating zero, so the empty
// string has length 1. Not thread-safe; each string has one owner.
class cString {
  public:
    explicit cString(cAllocator& allocator = defaultAllocator());
    cString(const char* text, cAllocator& allocator = defaultAllocator());
    cString(const cString& other);
    cString& operator=(const cString& other);
    cString& operator=(const char* text) {
        assign(text);
        return *this;
    }
    ~cString();

    // Copies text (nullptr counts as empty). When the capacity is smaller than the
    // new length, the old buffer is freed and one of exactly the new length taken.
    // Returns false, leaving the string unchanged, when memory runs out.
    bool assign(const char* text);
    // Copies the first n bytes of data; the same growth rule as assign.
    bool assign(const char* data, uint32_t n);
    // Appends one character, growing the buffer to exactly the new length.
    bool append(char c);
    bool append(const char* text);

    const char* c_str() const { return data_; }
    char* data() { return data_; }
    // The stored length, counting the terminating zero.
    uint32_t length() const { return length_; }
    // Characters before the terminating zero.
    uint32_t size() const { return length_ - 1; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return length_ <= 1; }

    // The same-text rule: bytes agree up to the first zero byte of either and the
    // stored lengths are equal. Exact and case-sensitive.
    bool sameText(const cString& other) const;
    bool sameText(const char* text) const;

  private:
    bool reserveExact(uint32_t length, bool keep);

    char* data_;
    uint32_t capacity_;
    uint32_t length_;
    cAllocator* allocator_;
};
