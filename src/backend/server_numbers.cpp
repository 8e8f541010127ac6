/*
 * Reads decimal numbers out of reply and header text. decimalAt does the scanning for all of them:
 * decimalValue adds the rule that the digits fill the whole text, and the capped readers build on
 * that, while statusOfLine calls decimalAt directly because more text may follow.
 */
#include "backend/server_numbers.h"

#include <limits>

std::optional<uint64_t> decimalAt(std::string_view text, size_t& at) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    size_t p = at;
    uint64_t value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        auto digit = static_cast<uint64_t>(text[p++] - '0');
        // The division tests for overflow before it can happen. Once at kMax the value stays
        // there, and the remaining digits are still consumed.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    if (p == at) return std::nullopt;
    at = p;
    return value;
}

std::optional<uint64_t> decimalValue(std::string_view text) {
    size_t at = 0;
    std::optional<uint64_t> value = decimalAt(text, at);
    if (!value || at != text.size()) return std::nullopt;
    return value;
}

std::optional<double> retryAfterDelaySeconds(std::string_view value) {
    std::optional<uint64_t> seconds = decimalValue(value);
    if (!seconds) return std::nullopt;
    return *seconds > static_cast<uint64_t>(kLongestRetryAfter) ? kLongestRetryAfter
                                                                : static_cast<double>(*seconds);
}

long statusOfLine(std::string_view line) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    size_t at = space + 1;
    size_t start = at;
    std::optional<uint64_t> status = decimalAt(line, at);
    // Counts digits instead of testing the value: "HTTP/2 200" gives 200, while "HTTP/2 2000" and
    // "HTTP/2 200x" give 0.
    if (!status || at - start != 3 || (at < line.size() && line[at] != ' ')) return 0;
    return static_cast<long>(*status);
}

std::optional<int64_t> cappedCount(std::string_view text, int64_t cap) {
    std::optional<uint64_t> value = decimalValue(text);
    if (!value) return std::nullopt;
    // cap must not be negative, since the cast would turn it into a huge limit.
    return *value > static_cast<uint64_t>(cap) ? cap : static_cast<int64_t>(*value);
}
