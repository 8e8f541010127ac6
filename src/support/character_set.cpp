/*
 * Converts file names between the local form, 8-bit or UTF-8, and the UTF-8 titles of the cloud
 * side. loadCodePage parses a table into packed words and appends it to codePages; selectCodePage
 * then sets codePageIndex or utf8Names, on which the conversions branch. In 8-bit mode a name
 * becomes a zero-terminated array of 32-bit values that mapWide translates in place, in either
 * direction. In UTF-8 mode utf8LocalName does the replacing and shortening. renamedTitle uses both
 * directions, so that a rename keeps characters the local name could not show.
 */
#include "support/character_set.h"
#include "base/ascii.h"
#include "base/utf8.h"

#include "backend/cloud_handler.h"
#include "support/local_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads up to width hex digits at p (never past end).
uint32_t hexField(const char*& p, const char* end, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width && p < end && hexDigitValue(*p) >= 0; ++i)
        value = value * 16 + hexDigitValue(*p++);
    return value;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

using Wide = cArray<uint32_t>;

void appendUtf8(std::string& out, uint32_t v) {
    char bytes[4];
    out.append(bytes, encodeUtf8(v, bytes));
}

// The length of text's longest start of at most limit bytes that ends on a
// character boundary (UTF-8) or anywhere (8-bit).
size_t cutPoint(const std::string& text, size_t limit, bool utf8) {
    if (text.size() <= limit) return text.size();
    // text is longer than limit here, so text[cut] is a valid index. A byte 10xxxxxx continues a
    // character, so the cut moves back to that character's first byte: for 61 C3 A9 and limit 2 it
    // goes from 2 to 1.
    size_t cut = limit;
    while (utf8 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return cut;
}

uint32_t fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

// The last element counts as the terminator and is left alone, so callers must append a 0 first.
// Without a valid table index the values pass unchanged.
void mapWide(cCloudHandler& h, Wide& wide, bool toUnicode) {
    if (h.codePageIndex < 0 || static_cast<uint32_t>(h.codePageIndex) >= h.codePages.count() ||
        wide.count() <= 1)
        return;
    const cCodePage& page = *h.codePages[static_cast<uint32_t>(h.codePageIndex)];
    for (uint32_t i = 0; i + 1 < wide.count(); ++i) {
        uint32_t v = wide[i];
        if (toUnicode) {
            wide[i] = codeToUnicode(page, v);
            continue;
        }
        // A character the table has no code for is not shown as the letter
        // that happens to hold its number (U+00F1 is not 0xF1, which is another
        // letter in windows-1250): it shows as 127, like any other stranger.
        uint32_t code = unicodeToCode(page, v);
        // An unchanged value means no entry was found; the reverse lookup tells whether the table
        // gives that number to another character. With an entry 0x014400F1, U+00F1 comes back as
        // 0xF1, but 0xF1 reads as U+0144, so the result is 127.
        if (code == v && v < 256 && codeToUnicode(page, v) != v) code = 127;
        wide[i] = code;
    }
}

// The UTF-8 sequences of title, one per character as utf8ToLocalName decodes
// them (so the character at index i shows as byte i of the local name).
std::vector<std::string> titleCharacters(const char* title) {
    std::vector<std::string> out;
    const char* p = title;
    while (*p != 0) {
        auto b = static_cast<unsigned char>(*p);
        // These lengths have to match the branches of utf8ToLocalName, the final 2 included: there
        // a stray byte also takes the byte after it. Otherwise renamedTitle would pair characters
        // with the wrong bytes.
        size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 2;
        size_t have = 1;
        while (have < n && p[have] != 0) have++;
        if (have < n) break; // cut short by the end: no character
        out.emplace_back(p, n);
        p += n;
    }
    return out;
}
} // namespace

void parseCodePage(const char* text, uint32_t length, cArray<uint32_t>& entries) {
    const char* p = text;
    const char* end = text + length;
    while (p < end && *p != 0) {
        if (p + 1 < end && p[0] == '0' && p[1] == 'x') {
            const char* q = p + 2;
            uint32_t code = hexField(q, end, 2);
            uint32_t unicode = 0;
            while (q < end && *q != 0 && isSpace(*q)) q++;
            if (q + 1 < end && q[0] == '0' && q[1] == 'x') {
                q += 2;
                unicode = hexField(q, end, 4);
            }
            if (unicode != 0 && unicode != code) entries.add((unicode << 16) | (code & 0xFFFF));
        }
        while (p < end && *p != 0 && *p != '\n') p++;
        if (p < end && *p == '\n') p++;
    }
}

uint32_t codeToUnicode(const cCodePage& page, uint32_t code) {
    uint32_t low = code & 0xFF;
    for (uint32_t entry : page.entries)
        if ((entry & 0xFFFF) == low) return entry >> 16;
    return low;
}

uint32_t unicodeToCode(const cCodePage& page, uint32_t value) {
    for (uint32_t entry : page.entries)
        if ((entry >> 16) == value) return entry & 0xFFFF;
    return value;
}

void cCloudHandler::loadCodePage(const char* name) {
    std::string path = std::string(codePageDir.c_str()) + "/" + name + ".txt";
    char* text = nullptr;
    uint32_t size = 0;
    bool ok = readWholeFile(path.c_str(), &text, &size);
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (!ok) return;
    auto page = std::make_unique<cCodePage>();
    page->name = name;
    parseCodePage(text, size, page->entries);
    // codePages holds raw pointers, so ownership passes to it when add succeeds; otherwise the
    // unique_ptr still frees the page.
    if (codePages.add(page.get())) page.release();
}

// An unknown name changes nothing, so the earlier selection stays in force. UTF-8 leaves
// codePageIndex alone, since the conversions test utf8Names before they reach a table.
bool cCloudHandler::selectCodePage(const char* name) {
    if (name == nullptr) return false;
    if (std::strcmp(name, kUtf8CharacterSet) == 0) {
        utf8Names = true;
        return true;
    }
    for (uint32_t i = 0; i < codePages.count(); ++i) {
        if (codePages[i]->name.sameText(name)) {
            codePageIndex = static_cast<int32_t>(i);
            utf8Names = false;
            return true;
        }
    }
    return false;
}

void cCloudHandler::nameKey(const cString& name, cString& key) const {
    key = name;
    if (!utf8Names) foldAsciiLetters(key.data());
}

uint32_t cCloudHandler::longestName() const {
    return utf8Names ? 255 : 100;
}

void cCloudHandler::localToUtf8(const cString& source, cString& destination) {
    if (utf8Names) {
        destination = source;
        return;
    }
    Wide wide;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source.c_str()); *p; ++p)
        wide.add(*p);
    wide.add(0);
    mapWide(*this, wide, true);
    destination = "";
    // Every value here is a byte or a table's 16-bit character.
    for (uint32_t i = 0; i + 1 < wide.count(); ++i) {
        char bytes[4];
        size_t n = encodeUtf8(wide[i], bytes);
        for (size_t k = 0; k < n; ++k) destination.append(bytes[k]);
    }
}

// Converts just the part of the new name between its common start and end with the old one. With
// no table or substitutions, the title Ωmega.txt shows as byte 127 and mega.txt; renaming that to
// 127 and mega2.txt gives start 5 and end 4, so the 2 alone is converted and the title becomes
// Ωmega2.txt. Converting the whole name would turn Ω into U+007F.
void cCloudHandler::renamedTitle(const cString& oldTitle, const cString& newName, cString& title) {
    if (utf8Names || oldTitle.empty()) return localToUtf8(newName, title);
    cString shown;
    utf8ToLocalName(oldTitle, shown);
    std::string before = shown.c_str(), after = newName.c_str();
    if (before == after) {
        title = oldTitle;
        return;
    }
    std::vector<std::string> chars = titleCharacters(oldTitle.c_str());
    if (chars.size() < before.size()) return localToUtf8(newName, title);
    size_t start = 0;
    while (start < before.size() && start < after.size() && before[start] == after[start]) start++;
    size_t end = 0;
    // The bounds keep the common end from overlapping the common start: from aa to aaa, start is
    // 2, end is 0 and one a is converted.
    while (end < before.size() - start && end < after.size() - start &&
           before[before.size() - 1 - end] == after[after.size() - 1 - end])
        end++;
    std::string out;
    for (size_t i = 0; i < start; ++i) out += chars[i];
    cString changed;
    localToUtf8(cString(after.substr(start, after.size() - start - end).c_str()), changed);
    out += changed.c_str();
    // Runs to the end of chars, not of before, so characters cut off the local name by its length
    // limit stay in the title.
    for (size_t i = before.size() - end; i < chars.size(); ++i) out += chars[i];
    title = out.c_str();
}

void cCloudHandler::utf8ToLocalName(const cString& source, cString& destination) {
    if (utf8Names) {
        destination = utf8LocalName(source.c_str(), longestName()).c_str();
        return;
    }
    Wide wide;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(source.c_str());
    // Decoding stops at the terminator: a sequence cut short by it contributes
    // nothing.
    bool cut = false;
    auto next = [&](uint32_t value) {
        if (*p == 0) {
            cut = true;
            return value;
        }
        return (value << 6) | (*p++ & 0x3F);
    };
    while (*p != 0) {
        uint32_t b = *p++;
        uint32_t value;
        if (b < 0x80)
            value = b;
        else if ((b & 0xE0) == 0xC0)
            value = next(b & 0x1F);
        else if ((b & 0xF0) == 0xE0)
            value = next(next(b & 0x0F));
        else if ((b & 0xF8) == 0xF0)
            value = next(next(next(b & 0x07)));
        else
            value = next(b);
        if (!cut) wide.add(value);
    }
    wide.add(0);
    mapWide(*this, wide, false);
    std::string name;
    for (uint32_t i = 0; i + 1 < wide.count(); ++i) {
        uint32_t v = wide[i];
        if (v >= 256) v = 127;
        if (v == 0) break;
        name += static_cast<char>(v);
    }
    if (name.size() > longestName()) name.resize(longestName());
    // Read as pairs of from and to characters; an odd last one is ignored. Pairs apply in order to
    // the current value, so with abbc an a ends as c.
    const char* pairs = nameSubstitutions.c_str();
    size_t pairCount = std::char_traits<char>::length(pairs) / 2;
    for (char& c : name)
        for (size_t k = 0; k < pairCount; ++k)
            if (c == pairs[2 * k]) c = pairs[2 * k + 1];
    destination = name.c_str();
}

std::string insertBeforeExtension(const std::string& name, const std::string& insert, size_t limit,
                                  bool utf8) {
    size_t dot = name.rfind('.');
    bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= 17 &&
                        name.size() - dot + insert.size() < limit;
    std::string stem = hasExtension ? name.substr(0, dot) : name;
    std::string extension = hasExtension ? name.substr(dot) : "";
    // For report.txt, insert ~1 and limit 10 the room is 10 - 2 - 4 = 4, giving repo~1.txt. insert
    // itself is not cut, so limit must be at least its length.
    size_t room =
        limit > insert.size() + extension.size() ? limit - insert.size() - extension.size() : 0;
    stem.resize(cutPoint(stem, room, utf8));
    return stem + insert + extension;
}

std::string utf8LocalName(const std::string& title, size_t limit) {
    std::string out;
    std::string_view rest = title;
    while (!rest.empty()) {
        Utf8Step step = decodeUtf8(rest);
        if (step.length == 0) {
            appendUtf8(out, 0xFFFD);
            rest.remove_prefix(1);
            continue;
        }
        if (step.codePoint == '/')
            appendUtf8(out, kSlashLookalike);
        else
            out.append(rest.substr(0, step.length));
        rest.remove_prefix(step.length);
    }
    if (out.empty()) return kUntitledName;
    if (out == "." || out == "..") {
        std::string lookalike;
        appendUtf8(lookalike, out == "." ? kDotLookalike : kDotDotLookalike);
        return lookalike;
    }
    // Tested after the replacements, because they can lengthen the text: a one-byte slash becomes
    // three bytes.
    if (out.size() <= limit) return out;
    char marker[16];
    // Hashing title instead of out helps tell apart titles that the replacements made alike. The
    // marker takes nine bytes, so limit 255 and extension .txt leave 242 for the start.
    std::snprintf(marker, sizeof marker, "~%08x", fnv1a(title));
    return insertBeforeExtension(out, marker, limit, true);
}
