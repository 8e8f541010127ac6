#pragma once
// UTF-8 encoding and well-formed decoding of code points. Pure functions; any
// thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

// Writes the UTF-8 form of codePoint to out and returns its length: 1 to 4
// bytes up to U+10FFFF, 0 (nothing written) above it.
size_t encodeUtf8(uint32_t codePoint, char out[4]);

// One decoded sequence: its code point and its length in bytes. length is 0
// when the text does not begin with a well-formed sequence.
struct Utf8Step {
    uint32_t codePoint = 0;
    size_t length = 0;
};
// Decodes the sequence at the start of text (which must not be empty). Only the
// shortest form of a code point up to U+10FFFF that is not a surrogate counts:
// a stray continuation byte, a sequence cut short, an overlong form (C0 AF for
// '/'), a surrogate (ED A0 80) and the bytes F5 to FF give length 0.
Utf8Step decodeUtf8(std::string_view text);
// True when text is a row of well-formed sequences (the empty text is).
bool isWellFormedUtf8(std::string_view text);
