// Fuzz target: the code page table parser.
#include "support/character_set.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser gets exactly the file's bytes, without a terminator.
    std::vector<char> copy(data, data + size);
    cArray<uint32_t> entries;
    parseCodePage(copy.data(), static_cast<uint32_t>(copy.size()), entries);
    cCodePage page;
    page.entries = entries;
    for (uint32_t code = 0; code < 256; code += 17) unicodeToCode(page, codeToUnicode(page, code));
    return 0;
}
