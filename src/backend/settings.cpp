#include "backend/settings.h"

#include "platform/assigns.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}
} // namespace

bool LoadConfigFile(const std::string& path, InstallationConfig& config, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read configuration file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (key == "client_id")
            config.clientId = value;
        else if (key == "client_secret")
            config.clientSecret = value;
        else if (key == "api_key")
            config.apiKey = value;
        else if (key == "api_host")
            config.apiHost = value;
        else if (key == "accounts_host")
            config.accountsHost = value;
        else if (key == "ca_file")
            config.caFile = value;
        else if (key == "redirect_uri")
            config.redirectUri = value;
        else if (key == "export_preferences") {
            config.exportPreferences.clear();
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                std::string item = trim(value.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!item.empty()) config.exportPreferences.push_back(item);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            error = path + ":" + std::to_string(number) + ": unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

void ApplyEnvironment(InstallationConfig& config) {
    struct {
        const char* name;
        std::string* field;
    } vars[] = {{"CIRRUSVOL_CLIENT_ID", &config.clientId},
                {"CIRRUSVOL_CLIENT_SECRET", &config.clientSecret},
                {"CIRRUSVOL_API_KEY", &config.apiKey},
                {"CIRRUSVOL_API_HOST", &config.apiHost},
                {"CIRRUSVOL_ACCOUNTS_HOST", &config.accountsHost},
                {"CIRRUSVOL_CA_FILE", &config.caFile},
                {"CIRRUSVOL_REDIRECT_URI", &config.redirectUri}};
    for (auto& v : vars)
        if (const char* value = std::getenv(v.name)) *v.field = value;
}

std::string MissingConfigValue(const InstallationConfig& config) {
    if (config.clientId.empty()) return "client_id";
    if (config.clientSecret.empty()) return "client_secret";
    if (config.apiKey.empty()) return "api_key";
    if (config.apiHost.empty()) return "api_host";
    if (config.accountsHost.empty()) return "accounts_host";
    return "";
}

std::string SettingsFolder(const std::string& explicitFolder) {
    if (!explicitFolder.empty()) return explicitFolder;
    if (const char* env = std::getenv("CIRRUSVOL_SETTINGS")) return env;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return std::string(xdg) + "/cirrusvol";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.config/cirrusvol";
}

void MapSettingsFolder(const std::string& folder) {
    SetAssign("Devs:Cloud", folder);
}
