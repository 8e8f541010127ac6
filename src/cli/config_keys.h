#pragma once
// The configuration keys as the command line shows and takes them: the help
// lists them, "-o KEY=VALUE" sets them, and a start refuses a set that lacks a
// required one. The rows are the back-end's table of keys.
#include "backend/settings.h"

#include <span>
#include <string>
#include <string_view>

using ConfigKeyRow = ConfigKey;

std::span<const ConfigKeyRow> ConfigKeyRows();
// The row of a key, or null.
const ConfigKeyRow* FindConfigKey(std::string_view key);
// Sets the key's value as the configuration file does (a list takes its
// comma-separated items, trimmed, empty ones dropped).
void SetConfigValue(InstallationConfig& config, const ConfigKeyRow& row, const std::string& value);
