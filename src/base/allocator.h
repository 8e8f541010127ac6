#pragma once
#include <cstddef>

// The small allocator object that cString and cArray refer to: two operations
// that obtain and release storage from the general allocator. Any thread may use it.
struct cAllocator {
    // Returns size bytes of uninitialised storage, or nullptr when memory runs out.
    void* obtain(size_t size);
    // Releases storage from obtain; nullptr is ignored.
    void release(void* block);
};

// The allocator every string and array uses unless it is given another one.
cAllocator& defaultAllocator();
