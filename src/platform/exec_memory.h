#pragma once
#include "platform/types.h"

#include <cstddef>

// exec memory. Every block is cleared and at least longword-aligned (16 bytes on
// the host), so any record DOS exchanges can be addressed by a BPTR. Thread-safe.
constexpr ULONG MEMF_ANY = 0;
constexpr ULONG MEMF_PUBLIC = 1;
constexpr ULONG MEMF_CLEAR = 0x10000;

// Returns a cleared block of size bytes, or nullptr when memory runs out.
APTR AllocVec(size_t size, ULONG flags);
// Releases a block of AllocVec; nullptr is ignored.
void FreeVec(APTR block);
// As AllocVec, but the caller passes the size again to FreeMem.
APTR AllocMem(size_t size, ULONG flags);
void FreeMem(APTR block, size_t size);
// Byte copy; the areas must not overlap.
void CopyMem(const void* source, void* dest, size_t size);
