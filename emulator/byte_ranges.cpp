/*
 * Reads a Range header strictly and answers with a status and inclusive byte offsets. The digit
 * reader moves a shared index through the text, so answerRange can check the separator and the end
 * of the text exactly where each number stopped.
 */
#include "byte_ranges.h"

#include <cctype>
#include <optional>

namespace emu {

namespace {
// The decimal number at text[i...], moving i past it; nothing when none is there.
std::optional<unsigned long long> number(const std::string& text, size_t& i) {
    size_t start = i;
    unsigned long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Stops before value * 10 + 9 could pass the 64-bit maximum. i then rests on a digit, so
        // the caller's next check ignores the header.
        if (value > (~0ull - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (i == start) return std::nullopt;
    return value;
}
} // namespace

RangeAnswer answerRange(const std::string& range, size_t size) {
    const std::string unit = "bytes=";
    if (range.compare(0, unit.size(), unit) != 0) return {};
    size_t i = unit.size();
    std::optional<unsigned long long> first = number(range, i);
    if (i >= range.size() || range[i] != '-') return {};
    ++i;
    std::optional<unsigned long long> last = number(range, i);
    if (i != range.size() || (!first && !last)) return {};
    if (!first) { // the last *last bytes
        if (*last == 0 || size == 0) return {416};
        // With size 10, bytes=-3 gives 7..9 and bytes=-50 gives 0..9.
        size_t count = *last < size ? static_cast<size_t>(*last) : size;
        return {206, size - count, size - 1};
    }
    if (last && *last < *first) return {};
    if (*first >= size) return {416};
    size_t end = !last || *last >= size ? size - 1 : static_cast<size_t>(*last);
    return {206, static_cast<size_t>(*first), end};
}

} // namespace emu
