#pragma once
// BCPL strings as DOS exchanges them: a length byte, then up to 255 characters.
// This system always puts a zero byte after the characters as well, so that
// they also read as a C string. Any thread may use these.
#include "platform/types.h"

#include <cstddef>
#include <string_view>

constexpr size_t kBcplMaxLength = 255;

// Writes text into buffer (capacity bytes, at least 2) as a BCPL string with its
// zero byte, cut to min(255, capacity - 2) characters. Returns the characters kept.
size_t StoreBcplString(void* buffer, size_t capacity, const char* text);
// A new AllocVec block (longword-aligned, so MKBADDR gives its BSTR) holding text
// as a BCPL string cut to 255 characters; nullptr when memory runs out. The
// caller frees it with FreeVec.
unsigned char* AllocBcplString(const char* text);
// The characters of the BCPL string at block, valid as long as the block.
std::string_view BcplChars(const void* block);
// Copies the BCPL string at name (0: "") to buffer, which holds at least 256
// bytes, with a NUL appended.
void CopyBstrName(BSTR name, char* buffer);
