#pragma once
// A strict reader of complete JSON texts (RFC 8259), for replies whose whole
// shape matters: the listing pages and the file resources of the service. A
// text that is cut short, nested deeper than kMaxJsonDepth or not JSON at all
// is refused as a whole. Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr int kMaxJsonDepth = 64;

struct JsonMember;

struct JsonValue {
    // BadText: a string that is JSON but no Unicode text (an escape of a lone
    // surrogate, or bytes that are not UTF-8); its text is empty. Only the one
    // value is unusable, not the document around it.
    enum class Type { Null, Bool, Number, String, BadText, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    // String: the decoded UTF-8 text (it may hold a zero byte). Number: the
    // number as written.
    std::string text;
    std::vector<JsonValue> elements; // Array
    std::vector<JsonMember> members; // Object, in text order

    bool is(Type t) const { return type == t; }
    // The value of the first member named key; null when there is none or this
    // is not an object.
    const JsonValue* member(std::string_view key) const;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Reads text as exactly one JSON value with nothing but white space around it.
// False with error ("what, at byte N") otherwise; out then says nothing.
bool readJson(std::string_view text, JsonValue& out, std::string& error);

// What the service's replies hold, read from an object:
// The string member key into out: absent leaves out empty; false when the
// member is there with another type.
bool optionalString(const JsonValue& object, const char* key, std::string& out);
// True when the member "kind" is the string kind.
bool hasKind(const JsonValue& object, const char* kind);
// The elements of the list member key into elements (none when it is absent);
// false, with error, when the member is there but is no list.
bool optionalList(const JsonValue& object, const char* key, const std::vector<JsonValue>*& elements,
                  std::string& error);
