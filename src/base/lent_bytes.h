#pragma once
// Bytes handed to another thread as they lie, with no copy: data stays valid
// and unchanged for as long as owner (a share of the memory they lie in) is
// held. The lender writes nothing more into those bytes; the borrower only
// reads them and lets owner go when done, on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>

struct LentBytes {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    size_t n = 0;
};
