/*
 * Makes outside text fit to show, by escaping control characters and by blotting out secrets.
 * hideSecret searches the raw text and two decoded views of it, one percent-decoded and one
 * JSON-decoded. The views remember where each decoded byte came from, so a match in a view turns
 * into a range of the original text. The ranges are then sorted, merged and replaced in one pass.
 */
#include "base/shown_text.h"

#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {
constexpr size_t kShortestSecret = 4;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decoded view of a text: each decoded byte with the range of the text it
// came from.
struct Decoded {
    std::string bytes;
    // Runs parallel to bytes: entry k belongs to bytes[k]. Adding through add keeps the two in
    // step.
    std::vector<std::pair<size_t, size_t>> from; // [begin, end) in the text
    void add(char byte, size_t begin, size_t end) {
        bytes += byte;
        from.emplace_back(begin, end);
    }
};

// For "a%20b+c" the bytes are "a b c", and the blank at index 1 comes from the range [1, 4). A
// percent sign without two hex digits after it stands for itself.
Decoded percentDecoded(std::string_view text) {
    Decoded d;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            d.add(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])), i, i + 3);
            i += 3;
        } else {
            d.add(text[i] == '+' ? ' ' : text[i], i, i + 1);
            i++;
        }
    }
    return d;
}

// The code point of the four hex digits at text[at], or -1.
long hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

Decoded jsonDecoded(std::string_view text) {
    // Pairs of escape letter and meaning: letters at even indexes, the bytes they stand for at odd
    // ones. The parity test below thus refuses a match on a meaning, such as a raw tab after a
    // backslash.
    static const std::string named = "\"\"\\\\//b\bf\fn\nr\rt\t";
    Decoded d;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            size_t letter = named.find(text[i + 1]);
            if (letter != std::string::npos && letter % 2 == 0) {
                d.add(named[letter + 1], i, i + 2);
                i += 2;
                continue;
            }
            long code = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
            if (code >= 0) {
                char bytes[4];
                size_t n = encodeUtf8(static_cast<uint32_t>(code), bytes);
                for (size_t k = 0; k < n; ++k) d.add(bytes[k], i, i + 6);
                i += 6;
                continue;
            }
        }
        d.add(text[i], i, i + 1);
        i++;
    }
    return d;
}

// The ranges of text where secret occurs in the decoded view.
void findIn(const Decoded& d, const std::string& secret,
            std::vector<std::pair<size_t, size_t>>& ranges) {
    // Stepping by one also finds occurrences that overlap. The secret must not be empty, because
    // its last byte is looked up; hideSecret sees to that.
    for (size_t at = d.bytes.find(secret); at != std::string::npos;
         at = d.bytes.find(secret, at + 1))
        ranges.emplace_back(d.from[at].first, d.from[at + secret.size() - 1].second);
}
} // namespace

std::string escapeControls(std::string_view text, bool keepLineFeeds) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) {
            auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 15];
        } else if ((c < 0x20 && c != '\t' && !(keepLineFeeds && c == '\n')) || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void hideSecret(std::string& text, const std::string& secret) {
    if (secret.size() < kShortestSecret) return;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
        ranges.emplace_back(at, at + secret.size());
    findIn(percentDecoded(text), secret, ranges);
    findIn(jsonDecoded(text), secret, ranges);
    if (ranges.empty()) return;
    // Sorting by start is what lets one pass merge and copy. In "aaaaa" the secret "aaaa" gives
    // [0, 4) and [1, 5), which hide as [0, 5) under one mark.
    std::sort(ranges.begin(), ranges.end());
    // Overlapping ranges hide as one; the text is rebuilt front to back.
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < ranges.size();) {
        size_t begin = ranges[i].first, end = ranges[i].second;
        for (++i; i < ranges.size() && ranges[i].first < end; ++i)
            end = std::max(end, ranges[i].second);
        // Each merged range begins at or after the end of the one before, so this difference
        // cannot wrap below zero.
        out.append(text, copied, begin - copied);
        out += kHiddenMark;
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}
