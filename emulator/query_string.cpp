/*
 * Splits a query string into decoded name and value pairs, in their order and with repeated names
 * kept. Splitting comes before decoding, so an encoded %26 or %3D ends up inside the text and does
 * not cut it.
 */
#include "query_string.h"

namespace emu {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' as a space and %XX as its byte; a '%' without two hex digits stays.
std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, else the value is -1 and a "%4" at the end is
        // copied as it stands.
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}
} // namespace

std::vector<std::pair<std::string, std::string>> parseQueryString(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        // Empty pieces, as in "a=1&&b=2", and pieces without a name, as in "=x", are dropped. A
        // name without '=' gets an empty value.
        if (!pair.empty() && equals != 0)
            out.emplace_back(decode(pair.substr(0, equals)),
                             equals == std::string::npos ? "" : decode(pair.substr(equals + 1)));
        start = end + 1;
    }
    return out;
}

} // namespace emu
