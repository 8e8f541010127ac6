#pragma once
// The emulator's request log for assertions: the records to some paths, and the
// log as lines ("GET /drive/v2/files?key=...&q=...") to compare with an
// expected list stated as data.
#include "emulator.h"

#include <string>
#include <vector>

// "METHOD /path", with "?query" when asked and the request had one. The query
// is as the emulator logs it: decoded, parameters in name order.
enum class WithQuery { No, Yes };

inline std::string requestLine(const emu::RequestRecord& r, WithQuery query = WithQuery::Yes) {
    std::string line = r.method + " " + r.path;
    if (query == WithQuery::Yes && !r.query.empty()) line += "?" + r.query;
    return line;
}

// True when path is pattern, or starts with what comes before a final '*'.
inline bool pathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return path == pattern;
}

// The logged requests to pattern (see pathMatches), with method when given, in
// the order they came.
inline std::vector<emu::RequestRecord> requestsTo(const emu::Emulator& emulator,
                                                  const std::string& pattern,
                                                  const std::string& method = "") {
    std::vector<emu::RequestRecord> out;
    for (const emu::RequestRecord& r : emulator.requests())
        if (pathMatches(pattern, r.path) && (method.empty() || r.method == method))
            out.push_back(r);
    return out;
}

inline std::vector<std::string> requestLines(const std::vector<emu::RequestRecord>& records,
                                             WithQuery query = WithQuery::Yes) {
    std::vector<std::string> lines;
    for (const emu::RequestRecord& r : records) lines.push_back(requestLine(r, query));
    return lines;
}

// The whole log as lines.
inline std::vector<std::string> requestLines(const emu::Emulator& emulator,
                                             WithQuery query = WithQuery::Yes) {
    return requestLines(emulator.requests(), query);
}

// The value of header name as logged (token values masked), or "".
inline std::string headerOf(const emu::RequestRecord& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}
