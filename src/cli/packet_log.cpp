/*
 * Copies a log line in one pass and leaves out the fields that hold memory addresses. At each
 * space outside single quotes addressField() measures whether such a field starts there, and the
 * pass jumps over that length; quoted text such as a name is copied untouched even if it looks
 * like a field.
 */
#include "cli/packet_log.h"

#include <cctype>

namespace {
const char* const kAddressLabels[] = {
    "lock",       "parent_lock",   "lock_from", "lock_to", "lock1",  "lock2",  "fileinfoblock",
    "info_block", "my_handle_ptr", "buffer",    "handle",  "object", "task_id"};

// The length of an address field " label:hex" or " [label:hex]" at line[at] (a
// space), or 0.
size_t addressField(const std::string& line, size_t at) {
    size_t p = at + 1;
    bool bracket = p < line.size() && line[p] == '[';
    if (bracket) ++p;
    for (const char* label : kAddressLabels) {
        // The colon belongs to the comparison, so "lock" does not match the start of "lock_from:".
        std::string prefix = std::string(label) + ":";
        if (line.compare(p, prefix.size(), prefix) != 0) continue;
        size_t q = p + prefix.size(), digits = 0;
        while (q < line.size() && std::isxdigit(static_cast<unsigned char>(line[q]))) ++q, ++digits;
        if (digits == 0) return 0;
        if (bracket) {
            if (q >= line.size() || line[q] != ']') return 0;
            ++q;
        }
        // The digits must run up to a space or the line's end: "handle:12xyz" is no address field
        // and stays.
        if (q < line.size() && line[q] != ' ') return 0;
        return q - at;
    }
    return 0;
}
} // namespace

std::string PacketLogLine(const std::string& line) {
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\'') quoted = !quoted;
        if (!quoted && line[i] == ' ') {
            size_t skip = addressField(line, i);
            if (skip > 0) {
                // One less than the length, because the loop adds the last step: " lock:55d0" has
                // 10 characters, so i moves by 9 and then 1.
                i += skip - 1;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}
