/*
 * Reads the consent page's answer out of a query, an HTTP request or a pasted line, and makes the
 * random state that such an answer can be matched with. Requests and pasted addresses are cut down
 * to their query and end in AnswerFromQuery(), so decoding happens in one place. Input that does
 * not fit gives an answer with empty fields, not an error.
 */
#include "cli/redirect_answer.h"

#include "base/ascii.h"

#include <sys/random.h>

namespace {
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "%2F" becomes '/', as 2 * 16 + 15 = 47. A '%' without two hexadecimal digits after it
        // stays as it is.
        if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
            hexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}
} // namespace

RedirectAnswer AnswerFromQuery(const std::string& query) {
    RedirectAnswer answer;
    size_t start = 0;
    // An empty query, or one that ends in '&', gets a last round with an empty pair, which matches
    // no name.
    while (start <= query.size()) {
        size_t end = query.find_first_of("&#", start);
        std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
        // A parameter given twice keeps its last value.
        if (name == "code") answer.code = value;
        if (name == "error") answer.error = value;
        if (name == "state") {
            answer.state = value;
            // Tells an empty state from one that was not sent.
            answer.hasState = true;
        }
        // What follows '#' is the address's fragment and no longer part of the query.
        if (end == std::string::npos || query[end] == '#') break;
        start = end + 1;
    }
    return answer;
}

RedirectAnswer AnswerFromRequest(const std::string& request, const std::string& path) {
    std::string line = request.substr(0, request.find("\r\n"));
    size_t target = line.find(' ');
    // Only a GET request counts; any other method, or a line without a space, gives an empty
    // answer.
    if (target == std::string::npos || line.compare(0, target, "GET") != 0) return {};
    size_t end = line.find(' ', target + 1);
    std::string address =
        line.substr(target + 1, end == std::string::npos ? end : end - target - 1);
    size_t question = address.find('?');
    // With path "/", the line "GET /?code=ab&state=cd HTTP/1.1" is read, while a browser's request
    // for "/favicon.ico" gives nothing.
    if (address.substr(0, question) != path || question == std::string::npos) return {};
    return AnswerFromQuery(address.substr(question + 1));
}

RedirectAnswer AnswerFromPaste(const std::string& line) {
    std::string text = trimmed(line);
    size_t question = text.find('?');
    if (question != std::string::npos) return AnswerFromQuery(text.substr(question + 1));
    // A code may hold '=' and '+': only a query names its parameters first.
    for (const char* name : {"code=", "state=", "error="})
        if (text.rfind(name, 0) == 0) return AnswerFromQuery(text);
    RedirectAnswer answer;
    // A bare code is not percent-decoded, so a '+' in it survives. No state comes with it, and
    // hasState stays false.
    answer.code = text;
    answer.bare = true;
    return answer;
}

std::string RandomState() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f gives "3f" and 16 bytes give 32 digits.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
