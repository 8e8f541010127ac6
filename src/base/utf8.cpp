#include "base/utf8.h"

size_t encodeUtf8(uint32_t v, char out[4]) {
    auto byte = [](uint32_t b) { return static_cast<char>(b); };
    if (v <= 0x7F) {
        out[0] = byte(v);
        return 1;
    }
    if (v <= 0x7FF) {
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
