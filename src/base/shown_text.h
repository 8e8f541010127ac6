#pragma once
// Text from outside (titles, replies, links) made safe to show in the log and
// on a terminal: control characters escaped so that none reaches a terminal
// raw, and every form of a secret hidden. Pure functions; any thread.
#include <string>
#include <string_view>

// text with every control character written as an escape: C0 controls other
// than tab (and line feed when keepLineFeeds), DEL and the C1 controls
// (U+0080 to U+009F) become "\xNN" (C1: "\u00NN"); every other byte stays.
std::string escapeControls(std::string_view text, bool keepLineFeeds = false);

// Replaces each occurrence of secret in text by "[hidden]": raw, percent-encoded
// (either case of hex digits, '+' for a space, any choice of characters left
// as they are) and JSON-escaped (any escape, "\/" and "\uXXXX" included).
// Secrets shorter than four characters are left alone.
void hideSecret(std::string& text, const std::string& secret);

inline constexpr const char* kHiddenMark = "[hidden]";
