#include "fuse/name_mapping.h"

#include "base/utf8.h"
#include "support/local_files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {
constexpr uint32_t kSlashLookalike = 0x2215;
constexpr uint32_t kDotLookalike = 0x2024;
constexpr uint32_t kDotDotLookalike = 0x2025;

void appendUtf8(std::string& out, uint32_t v) {
    char bytes[4];
    out.append(bytes, encodeUtf8(v, bytes));
}

// Strict UTF-8 decoding; false for malformed text.
bool decodeUtf8(const std::string& s, std::u32string& out) {
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        int extra = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : -1;
        if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
        uint32_t v = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            v = (v << 6) | (c & 0x3F);
        }
        out += static_cast<char32_t>(v);
        i += extra + 1;
    }
    return true;
}
} // namespace

bool NameMapping::load(const std::string& tableFile) {
    std::ifstream in(tableFile, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    page_.entries.clear();
    parseCodePage(text.c_str(), static_cast<uint32_t>(text.size()), page_.entries);
    return true;
}

std::string NameMapping::toLinux(const std::string& local) const {
    std::string out;
    if (local == "." || local == "..") {
        appendUtf8(out, local == "." ? kDotLookalike : kDotDotLookalike);
        return out;
    }
    for (unsigned char c : local) {
        if (c == '/')
            appendUtf8(out, kSlashLookalike);
        else
            appendUtf8(out, codeToUnicode(page_, c));
    }
    return out;
}

std::optional<std::string> NameMapping::toLocal(const std::string& utf8) const {
    std::u32string wide;
    if (!decodeUtf8(utf8, wide)) return std::nullopt;
    if (wide == std::u32string(1, kDotLookalike)) return std::string(".");
    if (wide == std::u32string(1, kDotDotLookalike)) return std::string("..");
    std::string out;
    for (char32_t v : wide) {
        if (v == kSlashLookalike) {
            out += '/';
            continue;
        }
        uint32_t code = unicodeToCode(page_, v);
        if (code > 0xFF || code == 0) return std::nullopt;
        // A code the table maps elsewhere is not this character (0x80 is the
        // euro sign, not U+0080).
        if (codeToUnicode(page_, code) != v) return std::nullopt;
        out += static_cast<char>(code);
    }
    return out;
}
