/*
 * Turns a JSON text into a tree of JsonValue objects and offers small lookups on the result.
 * readJson runs a recursive descent over the text: value picks a reading method by the first
 * character, and array and object call value again for what they hold. Those methods share one
 * position, which moves forward as text is accepted, and one error text. The first failure ends
 * the whole read. The lookups below work on a finished tree and tell an absent member from one of
 * the wrong type.
 */
#include "backend/json_reader.h"

#include "backend/json_text.h"

#include <cstring>

// Searches in the order of the text, so of two members with the same name the first one counts.
// The pointer leads into this value's own members and holds only while they stay unchanged.
const JsonValue* JsonValue::member(std::string_view key) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

namespace {
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Only white space may follow the value: "1 2" fails at byte 2.
    bool document(JsonValue& out) {
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        return at_ == text_.size() || fail("text after the value");
    }
    const std::string& error() const { return error_; }

  private:
    // Keeps the first error only, so the innermost cause survives while the callers unwind.
    // Returns false so that a caller can fail and return in one statement.
    bool fail(const char* what) {
        if (error_.empty()) error_ = std::string(what) + ", at byte " + std::to_string(at_);
        return false;
    }
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\r' || text_[at_] == '\n'))
            at_++;
    }
    // Near the end of the text substr gives fewer than n characters, so a cut "tr" simply compares
    // unequal. What follows the word is left to the caller: in "truex" the x is refused there.
    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (text_.substr(at_, n) != word) return fail("an unknown word");
        at_ += n;
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // Digits at at_: at least one; false when there is none.
    bool digits() {
        size_t start = at_;
        while (at_ < text_.size() && isDigit(text_[at_])) at_++;
        return at_ > start;
    }
    // Checks the form and keeps the digits as written, without converting them, so neither range
    // nor precision is lost here.
    bool number(JsonValue& out) {
        size_t start = at_;
        if (text_[at_] == '-') at_++;
        // A leading zero stands alone: of "012" only "0" is taken, and the caller then fails on
        // the "1".
        if (at_ < text_.size() && text_[at_] == '0')
            at_++;
        else if (!digits())
            return fail("a number without digits");
        if (at_ < text_.size() && text_[at_] == '.') {
            at_++;
            if (!digits()) return fail("a fraction without digits");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            at_++;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) at_++;
            if (!digits()) return fail("an exponent without digits");
        }
        out.type = JsonValue::Type::Number;
        out.text = std::string(text_.substr(start, at_ - start));
        return true;
    }
    bool string(std::string& out) {
        return decodeJsonString(text_, at_, out) || fail("a string that is not valid");
    }
    // A string value: its text, or BadText when it is well formed JSON whose
    // text is no Unicode (the closing quote found, no raw control character,
    // every escape one JSON knows).
    bool stringValue(JsonValue& out) {
        out.type = JsonValue::Type::String;
        if (decodeJsonString(text_, at_, out.text)) return true;
        out.text.clear();
        // The second scan needs at_ to be still on the opening quote after the failed decode. It
        // moves p only, and at_ follows once the closing quote is found.
        size_t p = at_ + 1;
        while (p < text_.size() && text_[p] != '"') {
            if (static_cast<unsigned char>(text_[p]) < 0x20)
                return fail("a string that is not valid");
            if (text_[p] != '\\') {
                p++;
                continue;
            }
            std::string ignored;
            size_t escape = p;
            if (p + 1 < text_.size() && text_[p + 1] == 'u' && p + 6 <= text_.size() &&
                isHex4(text_.substr(p + 2, 4)))
                p += 6;
            else if (decodeJsonEscape(text_, escape, ignored))
                p = escape;
            else
                return fail("a string that is not valid");
        }
        if (p >= text_.size()) return fail("a string that is not valid");
        out.type = JsonValue::Type::BadText;
        at_ = p + 1;
        return true;
    }
    static bool isHex4(std::string_view digits) {
        for (char c : digits)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return false;
        return true;
    }
    bool array(JsonValue& out, int depth) {
        out.type = JsonValue::Type::Array;
        at_++;
        skipSpace();
        if (at_ < text_.size() && text_[at_] == ']') {
            at_++;
            return true;
        }
        for (;;) {
            // The element is added first and read in place. The reference to it stays good during
            // the nested read, which adds only to the element's own lists. After a comma a value
            // must follow, so "[1,]" fails at the "]".
            out.elements.emplace_back();
            skipSpace();
            if (!value(out.elements.back(), depth + 1)) return false;
            skipSpace();
            if (at_ >= text_.size()) return fail("an array cut short");
            char c = text_[at_++];
            if (c == ']') return true;
            if (c != ',') return fail("an array element not followed by ',' or ']'");
        }
    }
    bool object(JsonValue& out, int depth) {
        out.type = JsonValue::Type::Object;
        at_++;
        skipSpace();
        if (at_ < text_.size() && text_[at_] == '}') {
            at_++;
            return true;
        }
        for (;;) {
            skipSpace();
            if (at_ >= text_.size() || text_[at_] != '"') return fail("a member without a name");
            out.members.emplace_back();
            // Names go through string, not stringValue: a name that cannot be decoded fails the
            // whole document, while such a value only becomes BadText.
            if (!string(out.members.back().name)) return false;
            skipSpace();
            if (at_ >= text_.size() || text_[at_] != ':') return fail("a name without ':'");
            at_++;
            skipSpace();
            if (!value(out.members.back().value, depth + 1)) return false;
            skipSpace();
            if (at_ >= text_.size()) return fail("an object cut short");
            char c = text_[at_++];
            if (c == '}') return true;
            if (c != ',') return fail("a member not followed by ',' or '}'");
        }
    }
    bool value(JsonValue& out, int depth) {
        // Bounds the recursion, and so the stack a hostile or broken text can use. The outermost
        // value has depth 0 and plain values count too: with a limit of 2, "[1]" would pass and
        // "[[1]]" would fail at the 1.
        if (depth >= kMaxJsonDepth) return fail("values nested too deep");
        if (at_ >= text_.size()) return fail("a value missing");
        switch (text_[at_]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            return stringValue(out);
        case 't':
            out.type = JsonValue::Type::Bool;
            out.boolean = true;
            return literal("true");
        // Here only the type is set, and for null nothing at all, so out must come in as a new
        // JsonValue.
        case 'f':
            out.type = JsonValue::Type::Bool;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            if (text_[at_] == '-' || isDigit(text_[at_])) return number(out);
            return fail("a character that starts no value");
        }
    }

    // A view, so the caller's text must outlive the reader; the tree holds its own copies.
    std::string_view text_;
    size_t at_ = 0;
    std::string error_;
};
} // namespace

// Anything out held before is dropped. After a failure it may hold the part read so far, so use it
// only when the result is true. error is written only on failure.
bool readJson(std::string_view text, JsonValue& out, std::string& error) {
    out = JsonValue();
    Reader reader(text);
    if (reader.document(out)) return true;
    error = reader.error();
    return false;
}

// An absent member gives true and an empty out, the same as a member that is "". A member of
// another type, null and BadText included, gives false.
bool optionalString(const JsonValue& object, const char* key, std::string& out) {
    out.clear();
    const JsonValue* v = object.member(key);
    if (v == nullptr) return true;
    if (!v->is(JsonValue::Type::String)) return false;
    out = v->text;
    return true;
}

bool hasKind(const JsonValue& object, const char* kind) {
    const JsonValue* v = object.member("kind");
    return v != nullptr && v->is(JsonValue::Type::String) && v->text == kind;
}

// On return elements is never null: it points to the member's list, or to an empty one when the
// member is absent or no list. A list found belongs to object and must not be used after object
// changes or goes away.
bool optionalList(const JsonValue& object, const char* key, const std::vector<JsonValue>*& elements,
                  std::string& error) {
    // Static, so that the pointer handed out stays valid after the return.
    static const std::vector<JsonValue> none;
    elements = &none;
    const JsonValue* v = object.member(key);
    if (v == nullptr) return true;
    if (!v->is(JsonValue::Type::Array)) {
        error = std::string(key) + " that are not a list";
        return false;
    }
    elements = &v->elements;
    return true;
}
