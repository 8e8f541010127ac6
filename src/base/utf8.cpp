/*
 * Converts between code points and UTF-8 bytes. decodeUtf8 checks one sequence at the start of a
 * text, and isWellFormedUtf8 calls it again and again on what is left.
 */
#include "base/utf8.h"

size_t encodeUtf8(uint32_t v, char out[4]) {
    auto byte = [](uint32_t b) { return static_cast<char>(b); };
    if (v <= 0x7F) {
        out[0] = byte(v);
        return 1;
    }
    if (v <= 0x7FF) {
        // The lead byte takes the bits above the low six: U+00E9 gives C0 | 3 = C3, then 80 | 29
        // (hex) = A9.
        out[0] = byte(0xC0 | (v >> 6));
        out[1] = byte(0x80 | (v & 0x3F));
        return 2;
    }
    if (v <= 0xFFFF) {
        out[0] = byte(0xE0 | (v >> 12));
        out[1] = byte(0x80 | ((v >> 6) & 0x3F));
        out[2] = byte(0x80 | (v & 0x3F));
        return 3;
    }
    if (v <= 0x10FFFF) {
        out[0] = byte(0xF0 | (v >> 18));
        out[1] = byte(0x80 | ((v >> 12) & 0x3F));
        out[2] = byte(0x80 | ((v >> 6) & 0x3F));
        out[3] = byte(0x80 | (v & 0x3F));
        return 4;
    }
    return 0;
}

Utf8Step decodeUtf8(std::string_view text) {
    if (text.empty()) return {};
    auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) return {b, 1};
    size_t length;
    // smallest is the least code point that needs this many bytes; a lower value means an overlong
    // form.
    uint32_t value, smallest;
    if ((b & 0xE0) == 0xC0) {
        length = 2, value = b & 0x1F, smallest = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, value = b & 0x0F, smallest = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, value = b & 0x07, smallest = 0x10000;
    } else {
        return {}; // a continuation byte, or F8 to FF
    }
    if (text.size() < length) return {};
    for (size_t k = 1; k < length; ++k) {
        auto c = static_cast<unsigned char>(text[k]);
        if ((c & 0xC0) != 0x80) return {};
        value = (value << 6) | (c & 0x3F);
    }
    // C0 AF decodes to 2F, below the 80 a two-byte form must reach, and is refused.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

bool isWellFormedUtf8(std::string_view text) {
    while (!text.empty()) {
        Utf8Step step = decodeUtf8(text);
        // Length 0 must end the loop, since removing nothing would repeat it forever.
        if (step.length == 0) return false;
        text.remove_prefix(step.length);
    }
    return true;
}
