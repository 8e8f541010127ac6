#pragma once
// Code page tables: which Unicode character each 8-bit code stands for.
#include "base/carray.h"
#include "base/cstring.h"

#include <cstdint>
#include <string>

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

// The name of the built-in local character set UTF-8 (no table file).
inline constexpr const char* kUtf8CharacterSet = "UTF-8";
// What a UTF-8 local name shows for characters and titles a name cannot hold:
// '/' inside a title, and the titles "." and "..". Titles holding these
// look-alikes themselves stay as they are; the two then collide and are told
// apart like any two equal names.
inline constexpr uint32_t kSlashLookalike = 0x2215;  // DIVISION SLASH
inline constexpr uint32_t kDotLookalike = 0x2024;    // ONE DOT LEADER
inline constexpr uint32_t kDotDotLookalike = 0x2025; // TWO DOT LEADER
// The name shown for an empty title.
inline constexpr const char* kUntitledName = "(untitled)";

// name with insert placed before its extension (its last '.', not at the start,
// with at most 16 bytes after it), the part before the insert cut so that the
// whole fits limit bytes. Cuts keep whole UTF-8 characters when utf8 is set.
std::string insertBeforeExtension(const std::string& name, const std::string& insert, size_t limit,
                                  bool utf8);
// A UTF-8 title as a UTF-8 local name: ill-formed bytes as U+FFFD each, the
// look-alikes above, and a title longer than limit bytes shortened to
// "start~HHHHHHHH.ext", where the eight hex digits hash the whole title (so
// titles sharing their start still differ).
std::string utf8LocalName(const std::string& title, size_t limit);
