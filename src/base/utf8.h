#pragma once
// UTF-8 encoding of one code point. Pure function; any thread.
#include <cstddef>
#include <cstdint>

// Writes the UTF-8 form of codePoint to out and returns its length: 1 to 4
// bytes up to U+10FFFF, 0 (nothing written) above it.
size_t encodeUtf8(uint32_t codePoint, char out[4]);
