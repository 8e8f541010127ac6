#pragma once
// The installation's configuration values and where the settings folder is.
// None of them is built in: they come from a configuration file and the
// environment.
#include <string>
#include <vector>

struct InstallationConfig {
    std::string clientId;
    std::string clientSecret;
    std::string apiKey;
    std::string apiHost;      // scheme and host of the Drive API, e.g. https://host:port
    std::string accountsHost; // scheme and host of the provider's token endpoint
    std::string caFile;       // optional extra certificate authority (adds trust)
    std::string redirectUri = "urn:ietf:wg:oauth:2.0:oob";
    std::vector<std::string> exportPreferences; // labels an automatic requester prefers
};

// Reads "key = value" lines (# comments) of a configuration file into config;
// the keys are client_id, client_secret, api_key, api_host, accounts_host,
// ca_file, redirect_uri and export_preferences (comma-separated). Returns false
// with a message in error when the file cannot be read or holds a bad line.
bool LoadConfigFile(const std::string& path, InstallationConfig& config, std::string& error);
// Takes CIRRUSVOL_CLIENT_ID, _CLIENT_SECRET, _API_KEY, _API_HOST, _ACCOUNTS_HOST,
// _CA_FILE and _REDIRECT_URI from the environment where set.
void ApplyEnvironment(InstallationConfig& config);
// Names the first missing required value, or "" when the set is complete.
std::string MissingConfigValue(const InstallationConfig& config);

// The host folder that stands for "Devs:Cloud/": the explicit one when given,
// else $CIRRUSVOL_SETTINGS, else $XDG_CONFIG_HOME/cirrusvol (~/.config/cirrusvol).
std::string SettingsFolder(const std::string& explicitFolder);
// Makes "Devs:Cloud/" stand for the host folder.
void MapSettingsFolder(const std::string& folder);
