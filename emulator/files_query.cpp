#include "files_query.h"

#include "text.h"

namespace emu {

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Reads a quoted value ('...' with \' escapes) at the start of text.
std::optional<std::string> quoted(const std::string& text, size_t& end) {
    if (text.empty() || text[0] != '\'') return std::nullopt;
    std::string value;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            value += text[++i];
        else if (text[i] == '\'') {
            end = i + 1;
            return value;
        } else
            value += text[i];
    }
    return std::nullopt;
}

// One clause into query; false when it is none of the known forms.
bool readClause(const std::string& clause, FilesQuery& query) {
    std::string lc = lower(clause);
    std::string compact;
    for (char c : lc)
        if (c != ' ') compact += c;
    if (compact == "trashed=false" || compact == "trashed=true") {
        query.trashed = compact == "trashed=true";
        return true;
    }
    size_t end = 0;
    if (!clause.empty() && clause[0] == '\'') {
        auto value = quoted(clause, end);
        if (!value || lower(trim(clause.substr(end))) != "in parents") return false;
        query.parent = *value;
        return true;
    }
    bool isTitle = lc.rfind("title", 0) == 0;
    if (!isTitle && lc.rfind("mimetype", 0) != 0) return false;
    std::string after = trim(clause.substr(isTitle ? 5 : 8));
    std::optional<std::string> value;
    if (!after.empty() && after[0] == '=') value = quoted(trim(after.substr(1)), end);
    if (!value) return false;
    (isTitle ? query.title : query.mimeType) = *value;
    return true;
}
} // namespace

FilesQuery parseFilesQuery(const std::string& q) {
    FilesQuery query;
    std::string rest = q;
    while (!trim(rest).empty()) {
        size_t split = lower(rest).find(" and ");
        std::string clause = trim(rest.substr(0, split));
        rest = split == std::string::npos ? "" : rest.substr(split + 5);
        if (!readClause(clause, query)) query.ok = false;
    }
    return query;
}

} // namespace emu
