// Fuzz target: the JSON string decoder and encoder. What decodes is UTF-8 and
// survives writing and reading back; valid UTF-8 written out reads back the same.
#include "backend/json_text.h"

#include <cstdint>
#include <string>

namespace {
bool isUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8SequenceLength(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

void roundTrip(const std::string& text) {
    std::string quoted = "\"" + encodeJsonString(text) + "\"";
    size_t at = 0;
    std::string back;
    if (!decodeJsonString(quoted, at, back) || back != text || at != quoted.size())
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    std::string decoded;
    if (decodeJsonString(input, at, decoded)) {
        if (at > input.size() || !isUtf8(decoded)) __builtin_trap();
        roundTrip(decoded);
    }
    if (isUtf8(input)) roundTrip(input);
    return 0;
}
