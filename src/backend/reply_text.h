#pragma once
// The reply buffer: reply bytes followed by a zero byte, so the JSON scanners can
// read it as one text. Grows from 65536 bytes up to 16 MiB; a longer reply fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

class cReplyText {
  public:
    static constexpr uint32_t kInitial = 65536;
    static constexpr uint32_t kBound = 16u << 20;

    cReplyText();
    cReplyText(const cReplyText&) = delete;
    cReplyText& operator=(const cReplyText&) = delete;
    ~cReplyText() { std::free(data_); }

    char* data() { return data_; }
    const char* c_str() const { return data_; }
    // Bytes the buffer can take now (the zero byte comes on top).
    uint32_t capacity() const { return capacity_; }
    // Bytes of text held (the zero after them not counted).
    uint32_t received = 0;
    // Makes room for at least n bytes and the zero; false past the bound.
    bool reserve(uint32_t n);
    // Adds n bytes and the zero after them; false (text unchanged) when the
    // text would pass the bound.
    bool append(const char* bytes, size_t n);
    // Empties the text.
    void reset() {
        received = 0;
        if (data_ != nullptr) data_[0] = 0;
    }

  private:
    char* data_;
    uint32_t capacity_;
};
