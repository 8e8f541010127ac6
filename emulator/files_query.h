#pragma once
// The files.list query language, as far as the handler and careful clients use
// it: clauses joined by "and", each one of trashed = true|false,
// 'ID' in parents, title = '...', mimeType = '...'.
#include <optional>
#include <string>

namespace emu {

struct FilesQuery {
    std::optional<bool> trashed;
    std::optional<std::string> parent;
    std::optional<std::string> title;
    std::optional<std::string> mimeType;
    bool ok = true; // false: a clause outside the forms above
};

FilesQuery parseFilesQuery(const std::string& q);

} // namespace emu
