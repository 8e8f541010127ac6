// Fuzz target: the conversions between UTF-8 and local names, with and without
// a table.
#include "support/parse_backend.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TestBackendForParse h;
    static bool once = [] {
        h.nameSubstitutions = ":|";
        return true;
    }();
    (void)once;
    std::string text(reinterpret_cast<const char*>(data), size);
    cString local, back;
    h.utf8ToLocalName(cString(text.c_str()), local);
    if (local.size() > 100) __builtin_trap();
    h.localToUtf8(local, back);
    return 0;
}
