/*
 * Escapes text byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "backend/url_encoding.h"

std::string percentEncode(const char* value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Null gives an empty result; unsigned bytes keep the hex index non-negative above 0x7F.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value ? value : ""); *p;
         ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High four bits first: a space, 0x20, becomes %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
