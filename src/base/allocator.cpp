/*
 * Wraps malloc and free in one shared, stateless object.
 */
#include "base/allocator.h"

#include <cstdlib>

void* cAllocator::obtain(size_t size) {
    // malloc(0) may return null, which here means out of memory.
    return std::malloc(size == 0 ? 1 : size);
}

void cAllocator::release(void* block) {
    std::free(block);
}

cAllocator& defaultAllocator() {
    static cAllocator allocator;
    return allocator;
}
