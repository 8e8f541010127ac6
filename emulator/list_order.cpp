/*
 * Turns an orderBy string into a comparison function for files. parseOrderBy cuts the string at
 * commas, readKey maps each piece to a comparator and a direction, and the returned function tries
 * the keys in turn until one tells the two files apart. The comparators give three results, not
 * two, so that a tie can pass to the next key and a descending key only has to flip the sign.
 */
#include "list_order.h"

#include "text.h"

#include <vector>

namespace emu {

namespace {
// <0, 0 or >0 as a comes before, with or after b on one key.
using KeyCompare = int (*)(const DriveFile& a, const DriveFile& b);

int byText(const std::string& a, const std::string& b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

int byTitle(const DriveFile& a, const DriveFile& b) {
    // Case is ignored first; the exact text only breaks the tie, so titles that differ in case
    // alone still have a fixed order.
    int folded = byText(lower(a.title), lower(b.title));
    return folded != 0 ? folded : byText(a.title, b.title);
}

int byCreated(const DriveFile& a, const DriveFile& b) {
    return byText(a.createdDate, b.createdDate); // one layout: text order is time order
}

int byModified(const DriveFile& a, const DriveFile& b) {
    return byText(a.modifiedDate, b.modifiedDate);
}

int foldersFirst(const DriveFile& a, const DriveFile& b) {
    // For a folder a and a plain file b this is 0 - 1 = -1: the folder comes first.
    return static_cast<int>(b.isFolder()) - static_cast<int>(a.isFolder());
}

int starredFirst(const DriveFile& a, const DriveFile& b) {
    return static_cast<int>(b.starred) - static_cast<int>(a.starred);
}

int byQuota(const DriveFile& a, const DriveFile& b) {
    auto used = [](const DriveFile& f) {
        return f.isFolder() || f.isNative() ? 0 : f.content().size();
    };
    // Sizes are unsigned, so they are compared and not subtracted: a difference would wrap instead
    // of going negative.
    return used(a) < used(b) ? -1 : used(a) > used(b) ? 1 : 0;
}

struct Key {
    KeyCompare compare;
    bool descending;
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

std::optional<Key> readKey(const std::string& text) {
    static const std::pair<const char*, KeyCompare> keys[] = {{"title", byTitle},
                                                              {"title_natural", byTitle},
                                                              {"createdDate", byCreated},
                                                              {"modifiedDate", byModified},
                                                              {"modifiedByMeDate", byModified},
                                                              {"lastViewedByMeDate", byModified},
                                                              {"recency", byModified},
                                                              {"folder", foldersFirst},
                                                              {"starred", starredFirst},
                                                              {"quotaBytesUsed", byQuota}};
    std::string name = trim(text);
    bool descending = false;
    size_t space = name.find(' ');
    if (space != std::string::npos) {
        // Whatever follows the first space must be "desc" in any case: "title  DESC" passes,
        // "title asc" does not.
        if (lower(trim(name.substr(space))) != "desc") return std::nullopt;
        descending = true;
        name = name.substr(0, space);
    }
    for (const auto& [key, compare] : keys)
        if (name == key) return Key{compare, descending};
    return std::nullopt;
}
} // namespace

std::optional<FileOrder> parseOrderBy(const std::string& orderBy) {
    if (trim(orderBy).empty()) return FileOrder{};
    std::vector<Key> keys;
    size_t start = 0;
    // <= rather than <, so that a trailing comma is still read: "title," leaves start at 6, the
    // size, and the empty key found there refuses the whole order.
    while (start <= orderBy.size()) {
        size_t comma = orderBy.find(',', start);
        auto key = readKey(
            orderBy.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!key) return std::nullopt;
        keys.push_back(*key);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // keys is captured by value, since the function outlives this call.
    return FileOrder([keys](const DriveFile& a, const DriveFile& b) {
        for (const Key& key : keys) {
            int c = key.compare(a, b);
            // Strict in both directions, and false on a full tie, as std::sort requires.
            if (c != 0) return key.descending ? c > 0 : c < 0;
        }
        return false;
    });
}

} // namespace emu
