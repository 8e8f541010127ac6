#pragma once
// ContentSource: the bytes a request sends, read at any offset. The HTTP layer
// reads request bodies from one; the byte buffer and the spool files of files
// being written are sources; a file still being written while it is uploaded is
// a growing source. ContentSink: where a reply's body is written as it
// arrives (an export's spool file). Used by the thread that runs the request.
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

    // What a growing source holds: length bytes that no longer change, all of
    // it once final; givenUp when the content changed below what it held (the
    // bytes sent from it are worth nothing).
    struct Growth {
        int64_t length = 0;
        bool final = false;
        bool givenUp = false;
    };
    // True for content still being written while it is sent: its length is
    // known only once waitFor says final.
    virtual bool growing() const { return false; }
    // Waits until the content holds at least upTo bytes, is final or is given
    // up. Whole content is final at once.
    virtual Growth waitFor(int64_t) const { return {contentLength(), true, false}; }
};

class ContentSink {
  public:
    virtual ~ContentSink() = default;
    // The bytes taken so far.
    virtual int64_t sinkLength() const = 0;
    // Takes n bytes after those taken; false when they cannot be kept (a full
    // disk), which ends the transfer.
    virtual bool append(const void* data, size_t n) = 0;
    // Forgets what was taken past length (a repeated request starts again
    // there); false when it cannot.
    virtual bool cutTo(int64_t length) = 0;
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
