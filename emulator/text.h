#pragma once
// Small text helpers the emulator's parts share.
#include <cctype>
#include <string>

namespace emu {

// s with A-Z folded to a-z.
inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// s without the spaces and tabs at either end.
inline std::string trimmed(const std::string& s) {
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

} // namespace emu
