/*
 * Serves exec memory calls from the C heap, ignoring the flags and the size passed on release.
 */
#include "platform/exec_memory.h"

#include <cstdlib>
#include <cstring>

APTR AllocVec(size_t size, ULONG) {
    // Zero still requests one byte, so nullptr can only mean that memory ran out.
    return std::calloc(1, size == 0 ? 1 : size);
}
void FreeVec(APTR block) {
    std::free(block);
}
APTR AllocMem(size_t size, ULONG flags) {
    return AllocVec(size, flags);
}
void FreeMem(APTR block, size_t) {
    std::free(block);
}
void CopyMem(const void* source, void* dest, size_t size) {
    if (size > 0) std::memcpy(dest, source, size);
}
