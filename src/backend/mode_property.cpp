/*
 * Writes a file's execute bit as a JSON property holding an octal mode, and reads the bit back
 * from such text.
 */
#include "backend/mode_property.h"

std::string modePropertyMember(bool executable) {
    return std::string("\"properties\": [{\"key\": \"") + kModePropertyKey + "\", \"value\": \"" +
           (executable ? "755" : "644") + "\", \"visibility\": \"PRIVATE\"}]";
}

std::optional<bool> executableFromMode(std::string_view value) {
    if (value.empty() || value.size() > 4) return std::nullopt;
    unsigned mode = 0;
    for (char c : value) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    // "755" parses to 0755, which has the 0100 bit; "644" lacks it.
    return (mode & 0100) != 0;
}
