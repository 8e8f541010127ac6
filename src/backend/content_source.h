#pragma once
// ContentSource: the bytes a request sends, read at any offset. The HTTP layer
// reads request bodies from one; the byte buffer and the spool files of files
// being written are sources. Used by the thread that runs the request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class ContentSource {
  public:
    virtual ~ContentSource() = default;
    // The number of bytes the source holds.
    virtual int64_t contentLength() const = 0;
    // Copies up to n bytes from offset into data. Returns the bytes copied (0 at
    // or past the end), or -1 when the source cannot be read.
    virtual int64_t readAt(int64_t offset, void* data, size_t n) const = 0;
};

// A text as a source; it refers to the text, which must outlive it.
class TextSource : public ContentSource {
  public:
    explicit TextSource(const std::string& text) : text_(text) {}
    int64_t contentLength() const override { return static_cast<int64_t>(text_.size()); }
    int64_t readAt(int64_t offset, void* data, size_t n) const override {
        if (offset < 0 || offset >= contentLength()) return 0;
        size_t count = std::min(n, text_.size() - static_cast<size_t>(offset));
        std::memcpy(data, text_.data() + offset, count);
        return static_cast<int64_t>(count);
    }

  private:
    const std::string& text_;
};
