/*
 * Converts the contents of JSON strings to UTF-8 and back. decodeJsonString walks on from the
 * opening quote, hands each backslash to decodeJsonEscape and measures everything else with
 * utf8SequenceLength, so both escapes and raw bytes are checked before they are appended. An
 * escape decoder moves the caller's position only once the whole escape has proved valid, which
 * lets a caller carry on from the old place after a refusal. encodeJsonString checks nothing:
 * bytes from 0x80 up pass through as they are.
 */
#include "backend/json_text.h"

#include "base/ascii.h"
#include "base/utf8.h"

#include <cstdint>

namespace {
// The value of the four hex digits at text[at], or -1.
long hex4(std::string_view text, size_t at) {
    // Callers pass places that may lie beyond the end; this test must come before the first read.
    if (at + 4 > text.size()) return -1;
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        int digit = hexDigitValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool isHighSurrogate(long u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(long u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The code point of the \u escape at text[at] (a backslash), with at moved past
// it and past a low surrogate's escape that completes a pair; -1 when invalid.
long unicodeEscape(std::string_view text, size_t& at) {
    long first = hex4(text, at + 2);
    if (first < 0 || isLowSurrogate(first)) return -1;
    if (!isHighSurrogate(first)) {
        at += 6;
        return first;
    }
    // The length test comes first, as it guards both indexed reads. A high surrogate alone stands
    // for no character, so the second escape must follow directly.
    if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return -1;
    long second = hex4(text, at + 8);
    // This also catches the -1 of a bad hex digit, which lies outside the low surrogate range.
    if (!isLowSurrogate(second)) return -1;
    at += 12;
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}
} // namespace

bool decodeJsonEscape(std::string_view text, size_t& at, std::string& out) {
    if (at + 1 >= text.size() || text[at] != '\\') return false;
    char named = 0;
    switch (text[at + 1]) {
    case '"':
    case '\\':
    case '/':
        named = text[at + 1];
        break;
    case 'b':
        named = '\b';
        break;
    case 'f':
        named = '\f';
        break;
    case 'n':
        named = '\n';
        break;
    case 'r':
        named = '\r';
        break;
    case 't':
        named = '\t';
        break;
    case 'u': {
        // Works on a copy, so that at is unchanged when the escape is refused.
        size_t next = at;
        long codePoint = unicodeEscape(text, next);
        if (codePoint < 0) return false;
        char bytes[4];
        out.append(bytes, encodeUtf8(static_cast<uint32_t>(codePoint), bytes));
        at = next;
        return true;
    }
    default:
        return false;
    }
    out += named;
    at += 2;
    return true;
}

size_t utf8SequenceLength(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length;
    uint32_t value, least;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
    // leads above 0xF4 would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    // least is the smallest value that needs this length: E0 80 AF decodes to 0x2F, below 0x800,
    // and is refused as overlong.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

bool decodeJsonString(std::string_view text, size_t& at, std::string& out) {
    out.clear();
    if (at >= text.size() || text[at] != '"') return false;
    size_t p = at + 1;
    while (p < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[p]);
        if (c == '"') {
            at = p + 1;
            return true;
        }
        if (c == '\\') {
            // The escape is consumed whole and p moved past it, so an escaped quote never reaches
            // the test for the closing quote.
            if (!decodeJsonEscape(text, p, out)) return false;
            continue;
        }
        if (c < 0x20) return false;
        size_t n = utf8SequenceLength(text, p);
        if (n == 0) return false;
        out.append(text.substr(p, n));
        p += n;
    }
    return false;
}

std::string encodeJsonString(std::string_view utf8) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
        // characters and index hex out of range.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}
