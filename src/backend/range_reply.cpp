/*
 * Judges a ranged download by its status, Content-Range text and received byte count, giving the
 * delivered length or -1. The parsing helpers move one position through the text and reject
 * whatever departs from the expected form.
 */
#include "backend/range_reply.h"

namespace {
// Reads the decimal digits at text[at] into value (at most 18 digits); false
// when there are none.
bool readNumber(const std::string& text, size_t& at, int64_t& value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 18)
        value = value * 10 + (text[at++] - '0');
    // A 19th digit ends the loop and fails here, so value can't overflow int64_t.
    return at > start && (at == text.size() || text[at] < '0' || text[at] > '9');
}

// "bytes A-B/T" or "bytes A-B/*" into first, last and total (-1 for "*").
bool readContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& total) {
    const std::string prefix = "bytes ";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    if (!readNumber(text, at, first) || at >= text.size() || text[at++] != '-') return false;
    if (!readNumber(text, at, last) || at >= text.size() || text[at++] != '/') return false;
    if (text.compare(at, std::string::npos, "*") == 0) {
        total = -1;
        return last >= first;
    }
    // Positions count from zero, so last must stay below total.
    return readNumber(text, at, total) && at == text.size() && last >= first && last < total;
}
} // namespace

int64_t deliveredRange(long status, const std::string& contentRange, uint64_t received,
                       int64_t offset, int64_t length) {
    if (offset < 0 || length <= 0) return -1;
    if (status == 200)
        return offset == 0 && received == static_cast<uint64_t>(length) ? length : -1;
    if (status != 206) return -1;
    int64_t first, last, total;
    if (!readContentRange(contentRange, first, last, total) || first != offset) return -1;
    int64_t count = last - first + 1;
    if (received != static_cast<uint64_t>(count)) return -1;
    int64_t wanted = offset + length - 1;
    if (last == wanted) return count;
    // A short range passes only if it reaches a known end: for offset 100 and length 50, wanted is
    // 149, and "bytes 100-119/120" with 20 bytes received gives 20. With "*" total is -1, so a
    // short range fails.
    if (last < wanted && total >= 0 && last == total - 1) return count;
    return -1;
}
