#pragma once
// The orderBy of files.list and children.list: keys separated by commas, each
// with " desc" for the reverse order. Keys: title (and title_natural), createdDate,
// modifiedDate (and modifiedByMeDate, lastViewedByMeDate, recency), folder
// (folders first), starred (starred first) and quotaBytesUsed.
#include "drive_state.h"

#include <optional>
#include <string>

namespace emu {

// The order orderBy names (empty for ""); nothing when a key is unknown.
std::optional<FileOrder> parseOrderBy(const std::string& orderBy);

} // namespace emu
