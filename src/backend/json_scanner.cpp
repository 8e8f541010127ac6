#include "backend/json_scanner.h"

#include "backend/json_text.h"
#include "support/dates.h"

#include <cstring>
#include <string>

void jsonSeek(const char*& cursor, const char* key) {
    const char* found = std::strstr(cursor, key);
    cursor = found != nullptr ? found : cursor + std::strlen(cursor);
}

// The place two characters after the key (one after the character that follows
// the colon), never past the terminating zero; false when the key is missing.
static bool valueStart(const char*& cursor, const char* key) {
    jsonSeek(cursor, key);
    if (*cursor == 0) return false;
    cursor += std::strlen(key);
    if (*cursor != 0) cursor++;
    return true;
}

void jsonString(const char*& cursor, const char* key, cString& out) {
    out = "";
    if (!valueStart(cursor, key) || *cursor != '"') return;
    const char* p = cursor + 1;
    std::string decoded;
    while (*p != 0 && *p != '"') {
        // The longest escape is a surrogate pair: two times six characters.
        size_t at = 0;
        if (*p == '\\' && decodeJsonEscape(std::string_view(p, strnlen(p, 12)), at, decoded)) {
            out.append(decoded.c_str());
            decoded.clear();
            p += at;
        } else {
            out.append(*p++);
        }
    }
    cursor = p;
}

template <typename T, T (*parse)(const char*)>
static void jsonNumber(const char*& cursor, const char* key, T& out) {
    out = 0;
    if (!valueStart(cursor, key)) return;
    if (*cursor == '"') cursor++;
    out = parse(cursor);
    while (*cursor != 0 && *cursor != '"' && *cursor != '\n') cursor++;
}

void jsonInt(const char*& cursor, const char* key, int32_t& out) {
    jsonNumber<int32_t, parseDecimal32>(cursor, key, out);
}
void jsonInt64(const char*& cursor, const char* key, int64_t& out) {
    jsonNumber<int64_t, parseDecimal64>(cursor, key, out);
}

void jsonBool(const char*& cursor, const char* key, bool& out) {
    out = false;
    if (!valueStart(cursor, key)) return;
    out = *cursor == 't';
}

// Moves p to the next occurrence of c; false at a zero byte or (when stopAtBrace)
// a closing brace first.
static bool advanceTo(const char*& p, char c, bool stopAtBrace) {
    while (*p != 0 && *p != c) {
        if (stopAtBrace && *p == '}') return false;
        p++;
    }
    return *p == c;
}

void jsonLinks(const char*& cursor, const char* key, cArray<cString>& list) {
    jsonSeek(cursor, key);
    if (*cursor == 0) return;
    cursor += std::strlen(key);
    for (;;) {
        if (!advanceTo(cursor, '"', true)) return;
        if (!advanceTo(cursor, ':', true)) return;
        if (!advanceTo(cursor, '"', true)) return;
        const char* start = ++cursor;
        if (!advanceTo(cursor, '"', true)) return;
        cString value;
        value.assign(start, static_cast<uint32_t>(cursor - start));
        list.add(value);
        cursor++;
    }
}

void readToken(const char*& cursor, cString& out, char delimiter) {
    const char* start = cursor;
    while (*cursor != 0 && *cursor != delimiter && *cursor != '\n' && *cursor != '\r') cursor++;
    out.assign(start, static_cast<uint32_t>(cursor - start));
    if (*cursor == delimiter && delimiter != 0) cursor++;
}
