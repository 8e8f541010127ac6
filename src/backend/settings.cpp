/*
 * Turns the text of the configuration file and the environment into an InstallationConfig, and
 * derives sizes, modes and folders from it. Both sources go through AssignConfigValue, guided by
 * the kConfigKeys table, and the one applied last wins: ApplyEnvironment has to follow
 * LoadConfigFile for a variable to override the file. Sizes and the conflict mode stay plain text
 * until a Read function parses them, so a wrong one passes loading and is reported only there.
 */
#include "backend/settings.h"

#include "platform/assigns.h"
#include "support/export_formats.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string shortNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

const ConfigKey* findKey(const std::string& name) {
    for (const ConfigKey& key : kConfigKeys)
        if (name == key.key) return &key;
    return nullptr;
}

std::string knownKeys() {
    std::string names;
    for (const ConfigKey& key : kConfigKeys)
        names += (names.empty() ? "" : ", ") + std::string(key.key);
    return names;
}

bool assignNumber(const ConfigKey& key, InstallationConfig& config, const std::string& value,
                  std::string& error) {
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use, so *end is 0 only when the text was read
    // to its end: "5s" is refused. It also accepts "inf" and "nan", which isfinite keeps out.
    bool read = !value.empty() && end != nullptr && *end == 0 && std::isfinite(number);
    // For transfers (1 to 32, whole), 0 and 33 fail the range, and 2.5 fails because its floor is
    // 2.
    if (!read || number < key.low || number > key.high ||
        (key.whole && number != std::floor(number))) {
        error = std::string(key.key) +
                (key.whole ? " wants a whole number from " : " wants a number from ") +
                shortNumber(key.low) + " to " + shortNumber(key.high) + ", not '" + value + "'";
        return false;
    }
    config.*key.number = number;
    return true;
}
} // namespace

bool AssignConfigValue(InstallationConfig& config, const ConfigKey& key, const std::string& value,
                       std::string& error) {
    // The order matters little, as a key has one non-null member pointer, but the code after these
    // two tests relies on list being set.
    if (key.number != nullptr) return assignNumber(key, config, value, error);
    if (key.text != nullptr) {
        config.*key.text = value;
        return true;
    }
    std::vector<std::string>& list = config.*key.list;
    list.clear();
    size_t start = 0;
    // The bound includes value.size() so that what follows a trailing comma is read as an empty
    // item: "a, ,b," gives start 0, 2, 4 and 6, and the list a, b.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string item = trim(
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) list.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string formatError;
    // Export formats get a further check as soon as they are stored, so that LoadConfigFile can
    // report a wrong one with its line number.
    if (key.list == &InstallationConfig::exportFormats &&
        !ExportFormats().set(config.exportFormats, formatError)) {
        error = std::string(key.key) + ": " + formatError;
        return false;
    }
    return true;
}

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
        // A # makes a comment only at the start of the trimmed line; one after a value belongs to
        // the value.
        if (t.empty() || t[0] == '#') continue;
        std::string where = path + ":" + std::to_string(number) + ": ";
        // The first = splits the line, so a value may hold others: "a = b=c" gives the value b=c.
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            error = where + "expected key = value";
            return false;
        }
        std::string name = trim(t.substr(0, eq));
        const ConfigKey* key = findKey(name);
        if (key == nullptr) {
            error = where + "unknown key '" + name + "' (known: " + knownKeys() + ")";
            return false;
        }
        std::string wrong;
        // The first bad line ends the reading. What earlier lines assigned stays in config, so a
        // caller that gets false holds a partly filled one.
        if (!AssignConfigValue(config, *key, trim(t.substr(eq + 1)), wrong)) {
            error = where + wrong;
            return false;
        }
    }
    return true;
}

// A variable that is set but empty still counts: its empty text replaces the file's value.
void ApplyEnvironment(InstallationConfig& config) {
    for (const ConfigKey& key : kConfigKeys)
        if (key.environment != nullptr)
            if (const char* value = std::getenv(key.environment)) {
                std::string ignored; // a bad value leaves the file's
                AssignConfigValue(config, key, value, ignored);
            }
}

const ConfigKey* MissingConfigKey(const InstallationConfig& config) {
    for (const ConfigKey& key : kConfigKeys)
        if (key.required && key.text != nullptr && (config.*key.text).empty()) return &key;
    return nullptr;
}

std::string DriveScope(const InstallationConfig& config) {
    return config.apiHost + "/auth/drive";
}

std::string SettingsPath(const char* name) {
    return std::string(kSettingsAssign) + "/" + name;
}

std::string SettingsFolder(const std::string& explicitFolder) {
    if (!explicitFolder.empty()) return explicitFolder;
    if (const char* env = std::getenv("CIRRUSVOL_SETTINGS")) return env;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return std::string(xdg) + "/cirrusvol";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.config/cirrusvol";
}

void MapSettingsFolder(const std::string& folder) {
    SetAssign(kSettingsAssign, folder);
}

bool ParseByteSize(const std::string& text, int64_t& bytes) {
    size_t i = 0;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Refuses before multiplying, since signed overflow is undefined: up to this limit, value
        // * 10 plus a digit of 9 still fits.
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (text[i++] - '0');
    }
    if (i == 0) return false;
    std::string unit = text.substr(i);
    int shift = 0;
    if (unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (!unit.empty())
        return false;
    // The same guard for the unit, with the limit shifted down: 2G passes and gives 2147483648,
    // while 8589934592G exceeds INT64_MAX >> 30, which is 8589934591. bytes is written only on
    // success.
    if (value > (INT64_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}

// Both values are checked even when the first is wrong; if both are, error ends up with the
// message about the chunk size.
bool ReadUploadSettings(const InstallationConfig& config, UploadSettings& out, std::string& error) {
    out = UploadSettings();
    bool ok = true;
    int64_t value = 0;
    if (!config.resumableThreshold.empty()) {
        if (ParseByteSize(config.resumableThreshold, value)) {
            out.resumableThreshold = value;
        } else {
            error = "resumable_threshold is not a size: " + config.resumableThreshold;
            ok = false;
        }
    }
    if (!config.uploadChunkSize.empty()) {
        // Zero is a multiple of the granularity too, hence value > 0. 512K is 524288, twice
        // 262144, and passes; 300K is 307200, which leaves 45056, and fails.
        if (ParseByteSize(config.uploadChunkSize, value) && value > 0 &&
            value % kUploadChunkGranularity == 0) {
            out.chunkSize = value;
        } else {
            error = "upload_chunk_size is not a multiple of 256K: " + config.uploadChunkSize;
            ok = false;
        }
    }
    return ok;
}

bool ReadCacheCap(const InstallationConfig& config, int64_t& bytes, std::string& error) {
    // ParseByteSize yields no negative number, so -1 cannot be confused with a configured 0, which
    // means no cache.
    bytes = -1;
    if (config.cacheMaxSize.empty()) return true;
    if (ParseByteSize(config.cacheMaxSize, bytes)) return true;
    bytes = -1;
    error = "cache_max_size is not a size: " + config.cacheMaxSize;
    return false;
}

bool ReadExportMaxSize(const InstallationConfig& config, int64_t& bytes, std::string& error) {
    bytes = kDefaultExportMaxSize;
    if (config.exportMaxSize.empty()) return true;
    // Parsed into a local so that bytes keeps the default when the text is wrong or 0.
    int64_t value = 0;
    if (!ParseByteSize(config.exportMaxSize, value) || value <= 0) {
        error = "export_max_size is not a size above 0: " + config.exportMaxSize;
        return false;
    }
    bytes = value;
    return true;
}

bool ReadConflictMode(const InstallationConfig& config, bool& keep, std::string& error) {
    // Only the exact word overwrite clears keep, so a misspelt value fails below with keep true.
    keep = config.conflicts != "overwrite";
    if (config.conflicts.empty() || config.conflicts == "keep" || !keep) return true;
    error = "conflicts is neither keep nor overwrite: " + config.conflicts;
    return false;
}

std::string CacheFolder(const InstallationConfig& config) {
    if (!config.cacheDir.empty()) return config.cacheDir;
    // An XDG_CACHE_HOME that is set but empty counts as unset; otherwise the folder would be
    // /cirrusvol at the file system's root.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != 0)
        return std::string(xdg) + "/cirrusvol";
    // Without HOME the path is relative to the working directory.
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.cache/cirrusvol";
}
