/*
 * Finds configuration keys in the back-end's table and writes a value into an InstallationConfig
 * through the member pointer the key's row holds.
 */
#include "cli/config_keys.h"

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}
} // namespace

std::span<const ConfigKeyRow> ConfigKeyRows() {
    return kConfigKeys;
}

const ConfigKeyRow* FindConfigKey(std::string_view key) {
    for (const ConfigKeyRow& row : ConfigKeyRows())
        if (key == row.key) return &row;
    return nullptr;
}

void SetConfigValue(InstallationConfig& config, const ConfigKeyRow& row, const std::string& value) {
    if (row.text != nullptr) {
        config.*row.text = value;
        return;
    }
    // A row with null text must have list set. "a, ,b" replaces the old items with "a" and "b"; an
    // empty value leaves the list empty.
    std::vector<std::string>& items = config.*row.list;
    items.clear();
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string item =
            trim(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (!item.empty()) items.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}
