// Fuzz target: the bridge's name decoder (a Linux name as the handler's name)
// and the handler's UTF-8 local names of drive titles.
#include "base/utf8.h"
#include "fuse/name_mapping.h"
#include "support/character_set.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {
void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Every sequence is the shortest form of a code point that is not a surrogate.
void requireShortestForms(std::string_view text) {
    while (!text.empty()) {
        Utf8Step step = decodeUtf8(text);
        require(step.length > 0);
        require(step.codePoint <= 0x10FFFF && (step.codePoint < 0xD800 || step.codePoint > 0xDFFF));
        char bytes[4];
        require(encodeUtf8(step.codePoint, bytes) == step.length);
        require(text.substr(0, step.length) == std::string_view(bytes, step.length));
        text.remove_prefix(step.length);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    NameMapping names;
    auto local = names.toLocal(text);
    require(local.has_value() == (!text.empty() && isWellFormedUtf8(text)));
    if (local) {
        require(*local == text);
        requireShortestForms(*local);
    }
    std::string title = text.substr(0, text.find('\0'));
    std::string shown = utf8LocalName(title, 255);
    require(!shown.empty() && shown.size() <= 255 && shown != "." && shown != "..");
    require(shown.find('/') == std::string::npos);
    requireShortestForms(shown);
    return 0;
}
