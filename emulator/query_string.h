#pragma once
// A query string read as the service reads it: pairs split at '&', the name
// and value of each at its first '=' only, so that an unencoded '=' inside a
// value (q=trashed=false) stays part of it; '+' is a space, %XX a byte.
#include <string>
#include <utility>
#include <vector>

namespace emu {

std::vector<std::pair<std::string, std::string>> parseQueryString(const std::string& query);

} // namespace emu
