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

} // namespace emu
