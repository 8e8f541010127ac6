#pragma once
// Text scanners for the API's JSON replies. They rely on the API's layout (one
// member per line, exactly one space after each key's colon) and move a cursor
// forward through a NUL-terminated text; keys include their quotes and colon.
#include "base/carray.h"
#include "base/cstring.h"

#include <cstdint>

// Moves cursor to the next place where the text begins with key, or onto the
// terminating zero when it does not occur.
void jsonSeek(const char*& cursor, const char* key);
// The string value two characters after key, its escapes decoded as
// decodeJsonEscape does (a \u0000 is dropped; a backslash that starts no valid
// escape stays as it is). Empty when the key or the opening quote is missing.
void jsonString(const char*& cursor, const char* key, cString& out);
void jsonInt(const char*& cursor, const char* key, int32_t& out);
void jsonInt64(const char*& cursor, const char* key, int64_t& out);
void jsonBool(const char*& cursor, const char* key, bool& out);
// Appends the string values of the object member key, in order, to list.
void jsonLinks(const char*& cursor, const char* key, cArray<cString>& list);
// Copies up to (not including) delimiter, a zero byte, a line feed or a
// carriage return; steps over the delimiter when it stopped on it.
void readToken(const char*& cursor, cString& out, char delimiter);
