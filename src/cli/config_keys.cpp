#include "cli/config_keys.h"

namespace {
// Mirrors the back-end's keys; to be replaced by its table (kConfigKeys).
constexpr ConfigKeyRow kRows[] = {
    {"client_id", "CIRRUSVOL_CLIENT_ID", &InstallationConfig::clientId, nullptr, true,
     "the OAuth client identifier (a Desktop app client)"},
    {"client_secret", "CIRRUSVOL_CLIENT_SECRET", &InstallationConfig::clientSecret, nullptr, true,
     "the OAuth client secret that goes with client_id"},
    {"api_key", "CIRRUSVOL_API_KEY", &InstallationConfig::apiKey, nullptr, true,
     "the API key sent with every Drive request"},
    {"api_host", "CIRRUSVOL_API_HOST", &InstallationConfig::apiHost, nullptr, true,
     "scheme and host of the Drive API, e.g. https://www.googleapis.com"},
    {"accounts_host", "CIRRUSVOL_ACCOUNTS_HOST", &InstallationConfig::accountsHost, nullptr, true,
     "scheme and host of the token endpoint, e.g. https://accounts.google.com"},
    {"ca_file", "CIRRUSVOL_CA_FILE", &InstallationConfig::caFile, nullptr, false,
     "a PEM file of a certificate authority to trust as well (verification stays on)"},
    {"redirect_uri", "CIRRUSVOL_REDIRECT_URI", &InstallationConfig::redirectUri, nullptr, false,
     "where the consent page sends the code: http://127.0.0.1:PORT/ (login picks a free port "
     "when unset), or urn:ietf:wg:oauth:2.0:oob (blocked for new clients)"},
    {"export_preferences", nullptr, nullptr, &InstallationConfig::exportPreferences, false,
     "comma-separated export labels that a background mount's export requester answers with"},
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}
} // namespace

std::span<const ConfigKeyRow> ConfigKeyRows() {
    return kRows;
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

const ConfigKeyRow* MissingConfigRow(const InstallationConfig& config) {
    for (const ConfigKeyRow& row : ConfigKeyRows())
        if (row.required && row.text != nullptr && (config.*row.text).empty()) return &row;
    return nullptr;
}
