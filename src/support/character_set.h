#pragma once
// Code page tables: which Unicode character each 8-bit code stands for.
#include "base/carray.h"
#include "base/cstring.h"

#include <cstdint>

struct cCodePage {
    cString name;
    // One word per stored mapping, in file order: Unicode value in bits 31..16,
    // the 8-bit code in bits 15..0.
    cArray<uint32_t> entries;
};

// Parses a table in the Unicode Consortium's layout ("0xCC<ws>0xUUUU<tab># ...")
// from text of length bytes (stopping at a zero byte too) into entries. Only
// lines beginning with "0x" count; a mapping is kept when its Unicode value is
// not 0 and differs from its code.
void parseCodePage(const char* text, uint32_t length, cArray<uint32_t>& entries);
// Lookups in a table, first entry wins; unmapped values come back unchanged.
uint32_t codeToUnicode(const cCodePage& page, uint32_t code);
uint32_t unicodeToCode(const cCodePage& page, uint32_t value);
