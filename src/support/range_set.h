#pragma once
// A set of byte ranges [start, end) of one file: which of its bytes are held.
// Adjacent and overlapping ranges merge, so the set stays as small as the
// holes between them. Not thread-safe: its owner serialises the calls.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

class RangeSet {
  public:
    // Adds [start, end); an empty or inverted range adds nothing.
    void add(int64_t start, int64_t end);
    // True when every byte of [start, end) is held (an empty range always is).
    bool covers(int64_t start, int64_t end) const;
    // The bytes held.
    int64_t bytes() const { return bytes_; }
    bool empty() const { return ranges_.empty(); }
    void clear() {
        ranges_.clear();
        bytes_ = 0;
    }

    // The set as text, a "START END" line per range in order.
    std::string text() const;
    // The set a text of text() holds; none when the text is not such a text,
    // or names a byte at or past limit.
    static std::optional<RangeSet> fromText(const std::string& text, int64_t limit);

    const std::map<int64_t, int64_t>& ranges() const { return ranges_; }

  private:
    std::map<int64_t, int64_t> ranges_; // start -> end, disjoint, not touching
    int64_t bytes_ = 0;
};
