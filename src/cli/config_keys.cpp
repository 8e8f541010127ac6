#include "cli/config_keys.h"

std::span<const ConfigKeyRow> ConfigKeyRows() {
    return kConfigKeys;
}

const ConfigKeyRow* FindConfigKey(std::string_view key) {
    for (const ConfigKeyRow& row : ConfigKeyRows())
        if (key == row.key) return &row;
    return nullptr;
}

bool SetConfigValue(InstallationConfig& config, const ConfigKeyRow& row, const std::string& value,
                    std::string& error) {
    return AssignConfigValue(config, row, value, error);
}
