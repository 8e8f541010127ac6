/*
 * Keeps half-open byte ranges in a map from start to end, merged so that no two overlap or touch,
 * with bytes_ as their total length. add maintains this form, covers depends on it to examine a
 * single range, and text and fromText carry it to and from lines of two numbers.
 */
#include "support/range_set.h"

#include "backend/server_numbers.h"

#include <iterator>

void RangeSet::add(int64_t start, int64_t end) {
    if (start >= end) return;
    // The first range that ends at or after start may touch or overlap.
    auto it = ranges_.upper_bound(start);
    // Adding 10 to 20 to the ranges 0-10 and 20-30 steps back to the first, as it ends at 10. The
    // loop then absorbs both, leaving 0-30 and bytes_ at 30.
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        bytes_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
    bytes_ += end - start;
}

bool RangeSet::covers(int64_t start, int64_t end) const {
    if (start >= end) return true;
    // Since ranges never touch, only the last one starting at or before start can cover the whole
    // span.
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= start && it->second >= end;
}

std::string RangeSet::text() const {
    std::string out;
    for (const auto& [start, end] : ranges_)
        out += std::to_string(start) + " " + std::to_string(end) + "\n";
    return out;
}

std::optional<RangeSet> RangeSet::fromText(const std::string& text, int64_t limit) {
    RangeSet set;
    size_t at = 0;
    int64_t last = -1;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) return std::nullopt; // cut short
        size_t space = text.find(' ', at);
        if (space == std::string::npos || space > eol) return std::nullopt;
        std::optional<uint64_t> start = decimalValue(text.substr(at, space - at));
        std::optional<uint64_t> end = decimalValue(text.substr(space + 1, eol - space - 1));
        // Each range must start beyond the previous end, as touching ranges would have been
        // merged: "0 10" followed by "10 20" is refused. Starting last at -1 allows a first range
        // at 0.
        if (!start || !end || *start >= *end || *end > static_cast<uint64_t>(limit) ||
            static_cast<int64_t>(*start) <= last)
            return std::nullopt;
        set.add(static_cast<int64_t>(*start), static_cast<int64_t>(*end));
        last = static_cast<int64_t>(*end);
        at = eol + 1;
    }
    return set;
}
