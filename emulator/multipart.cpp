/*
 * Finds the boundary in a Content-Type and cuts a multipart body into its parts. splitMultipart
 * walks from delimiter to delimiter and gives the text between two of them to readPart, which
 * separates headers from data. Lines may end in CRLF or in LF alone. A malformed or truncated body
 * gives nothing at all, not the parts read so far.
 */
#include "multipart.h"

#include "text.h"

namespace emu {

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The line end at text[i...]: 2 for CRLF, 1 for LF, 0 for none.
size_t lineEnd(const std::string& text, size_t i) {
    // i may equal the size but not exceed it, or compare() throws.
    if (text.compare(i, 2, "\r\n") == 0) return 2;
    return i < text.size() && text[i] == '\n' ? 1 : 0;
}

// One part's text: header lines, an empty line, the data.
std::optional<BodyPart> readPart(const std::string& text) {
    BodyPart part;
    size_t i = 0;
    for (;;) {
        size_t eol = lineEnd(text, i);
        if (eol > 0) { // the empty line: the data follows
            part.data = text.substr(i + eol);
            return part;
        }
        size_t next = text.find('\n', i);
        // The text ended before the empty line that closes the headers, so the part is refused.
        if (next == std::string::npos) return std::nullopt;
        std::string line = text.substr(i, next - i);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        // A repeated header keeps its last value.
        part.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        i = next + 1;
    }
}
} // namespace

std::string multipartBoundary(const std::string& contentType) {
    std::string lc = lower(contentType);
    // Searched in the lower-case copy but cut from the original, because a boundary is
    // case-sensitive. The 9 below is the length of "boundary=".
    size_t at = lc.find("boundary=");
    if (at == std::string::npos) return "";
    std::string value = contentType.substr(at + 9);
    if (!value.empty() && value[0] == '"') {
        size_t close = value.find('"', 1);
        return close == std::string::npos ? "" : value.substr(1, close - 1);
    }
    return trim(value.substr(0, value.find(';')));
}

std::optional<std::vector<BodyPart>> splitMultipart(const std::string& body,
                                                    const std::string& boundary) {
    if (boundary.empty()) return std::nullopt;
    const std::string dash = "--" + boundary;
    // The first delimiter starts the body or a line (after a preamble).
    size_t at = body.compare(0, dash.size(), dash) == 0 ? 0 : body.find("\n" + dash);
    if (at == std::string::npos) return std::nullopt;
    if (at > 0) at += 1;
    std::vector<BodyPart> parts;
    for (;;) {
        size_t after = at + dash.size();
        if (body.compare(after, 2, "--") == 0) return parts; // the closing delimiter
        while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
        size_t eol = lineEnd(body, after);
        if (eol == 0) return std::nullopt;
        size_t start = after + eol;
        size_t next = body.find("\n" + dash, start);
        if (next == std::string::npos) return std::nullopt;
        // The line break before a delimiter belongs to the delimiter, not to the data:
        // "x\r\n\r\n--B" leaves "x\r\n". The test on start keeps the end from falling before it.
        size_t end = next > start && body[next - 1] == '\r' ? next - 1 : next;
        auto part = readPart(body.substr(start, end - start));
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
        at = next + 1;
    }
}

} // namespace emu
