#pragma once
// Basic AmigaOS value types as the host layer provides them. A BPTR is a
// longword-aligned address divided by 4; on a 64-bit host it is pointer-wide.
#include <cstdint>

using LONG = int32_t;
using ULONG = uint32_t;
using WORD = int16_t;
using UWORD = uint16_t;
using UBYTE = uint8_t;
using BYTE = int8_t;
using APTR = void*;
using STRPTR = char*;
using CONST_STRPTR = const char*;
using BPTR = intptr_t;
using BSTR = intptr_t;

constexpr LONG DOSTRUE = -1;
constexpr LONG DOSFALSE = 0;

// Converts a BPTR to the machine address it stands for.
template <typename T = void> inline T* BADDR(BPTR b) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(b) << 2);
}
// Converts a longword-aligned machine address to a BPTR (0 stays 0).
inline BPTR MKBADDR(const void* p) {
    return static_cast<BPTR>(reinterpret_cast<uintptr_t>(p) >> 2);
}
