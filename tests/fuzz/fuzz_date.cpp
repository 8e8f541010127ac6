// Fuzz target: the date and number parsers.
#include "support/dates.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    DateStamp stamp;
    parseDate(text.c_str(), &stamp);
    parseDecimal32(text.c_str());
    parseDecimal64(text.c_str());
    return 0;
}
