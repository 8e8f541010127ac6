/*
 * Builds random tokens from their shapes and turns bytes into base64 text and back. Page tokens
 * join the two: a random seed and the offset are encoded together, so unbase64 gives back text
 * whose part after '|' is the offset. Ordinary tokens advance the caller's generator, so the same
 * seed and order of calls repeat them; the admin token draws from std::random_device instead.
 */
#include "tokens.h"

#include <cstdint>
#include <cstring>

namespace emu {

std::string newToken(std::mt19937_64& rng, const TokenShape& shape) {
    std::string out = shape.prefix;
    // The whole string counts, so for kBase64 this is 65 and the pad may be drawn too.
    size_t size = std::strlen(shape.alphabet);
    for (size_t i = 0; i < shape.length; ++i) out += shape.alphabet[rng() % size];
    return out + shape.suffix;
}

std::string newAdminToken() {
    std::random_device source;
    std::string out = kAdminToken.prefix;
    size_t size = std::strlen(kAdminToken.alphabet);
    for (size_t i = 0; i < kAdminToken.length; ++i) out += kAdminToken.alphabet[source() % size];
    return out + kAdminToken.suffix;
}

std::string newPageToken(std::mt19937_64& rng, size_t offset) {
    return base64(newToken(rng, kPageTokenSeed) + "|" + std::to_string(offset));
}

std::string base64(const std::string& data) {
    const char* digit = alphabet::kBase64;
    const char pad = alphabet::kBase64[64];
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap around for data shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int k = 3; k >= 0; --k) out += digit[(v >> (6 * k)) & 63];
    }
    // One byte left gives two digits and two pads, two bytes give three digits and one pad: "A"
    // (0x41) becomes "QQ==".
    if (i < data.size()) {
        uint32_t v = uint8_t(data[i]) << 16;
        if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
        out += digit[(v >> 18) & 63];
        out += digit[(v >> 12) & 63];
        out += i + 1 < data.size() ? digit[(v >> 6) & 63] : pad;
        out += pad;
    }
    return out;
}

std::optional<std::string> unbase64(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
        const char* at = std::strchr(alphabet::kBase64, c);
        // strchr also finds the terminating zero and the pad, so a match counts only below index
        // 64.
        if (c == 0 || at == nullptr || at - alphabet::kBase64 >= 64) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(at - alphabet::kBase64);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // A single digit left over carries 6 bits, too few for a byte.
    if (count == 1) return std::nullopt;
    // Two digits hold 12 bits, of which the low 4 are filler; three hold 18, with 2 of filler.
    // "QUI" gives 66824: shifted by 10 it is 65 ('A'), shifted by 2 its low byte is 66 ('B').
    if (count >= 2) out += static_cast<char>(bits >> (count == 2 ? 4 : 10));
    if (count == 3) out += static_cast<char>(bits >> 2);
    return out;
}

} // namespace emu
