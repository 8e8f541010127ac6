#pragma once
// A Range header against content of a known size, as the content hosts answer
// it (RFC 7233): "bytes=A-B", the open "bytes=A-" and the suffix "bytes=-N".
// A header that is not one such range (another unit, several ranges, B before
// A) is ignored: the whole content, 200.
#include <cstddef>
#include <string>

namespace emu {

struct RangeAnswer {
    int status = 200;           // 200 whole, 206 first..last, 416 nothing
    size_t first = 0, last = 0; // 206: the bytes sent, last included
};

RangeAnswer answerRange(const std::string& range, size_t size);

} // namespace emu
