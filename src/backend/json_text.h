#pragma once
// JSON string texts: decoding a string's escapes into UTF-8 and writing UTF-8
// text as a string's contents, both as RFC 8259 defines them. Pure functions;
// any thread.
#include <cstddef>
#include <string>
#include <string_view>

// Decodes the escape at text[at] (a backslash) and appends what it stands for
// to out as UTF-8: \" \\ \/ \b \f \n \r \t, and \uXXXX with a surrogate pair
// written as two escapes. On success at is just past the escape. False, with
// at and out unchanged, for an unknown escape, a missing or bad hex digit, or a
// lone or reversed surrogate.
bool decodeJsonEscape(std::string_view text, size_t& at, std::string& out);

// Decodes the string whose opening quote is at text[at] into out (replacing
// it). On success at is just past the closing quote. False for a string without
// its closing quote, a bad escape, a raw control character below 0x20, or bytes
// that are not UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included); at and out then say nothing.
bool decodeJsonString(std::string_view text, size_t& at, std::string& out);

// utf8 as the contents of a JSON string (no quotes around it): the quote, the
// backslash and every control character below 0x20 escaped (\b \f \n \r \t by
// name, the rest as \u00XX); every other byte unchanged. decodeJsonString gives
// back exactly utf8 for valid UTF-8.
std::string encodeJsonString(std::string_view utf8);

// The length of the UTF-8 sequence at text[at]: 1 to 4, or 0 when the bytes
// there are not one well-formed sequence (shortest form, no surrogate, at most
// U+10FFFF).
size_t utf8SequenceLength(std::string_view text, size_t at);
