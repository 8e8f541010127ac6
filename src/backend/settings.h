#pragma once
// The installation's configuration values, the table of configuration keys, and
// the settings folder with the names of what it holds. None of the values is
// built in: they come from a configuration file and the environment.
#include <cstdint>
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
    // Seconds between polls of the drive's change feed while mounted; 0 polls
    // only when asked (SIGUSR1).
    double pollInterval = 60;
    // "kind=format" items over the default export format of each kind of document
    // (document=docx, spreadsheet=xlsx, presentation=pptx, drawing=svg, other=pdf).
    std::vector<std::string> exportFormats;
    std::string cacheDir;           // spool files; empty: the default (CacheFolder)
    std::string resumableThreshold; // a size (ParseByteSize); empty: the default
    std::string uploadChunkSize;    // a size; empty: the default
};

// One configuration key. Exactly one of text, list and number is set: a text
// takes the value as it stands, a list takes its comma-separated items
// (trimmed, empty ones dropped), a number a decimal value from low to high.
struct ConfigKey {
    const char* key;         // as written in the configuration file
    const char* environment; // the variable that overrides the file, or null
    std::string InstallationConfig::*text;
    std::vector<std::string> InstallationConfig::*list;
    bool required; // a mount or login without it is refused
    const char* help;
    double InstallationConfig::*number = nullptr;
    double low = 0, high = 0;
};

// Every key, in the order in which the messages and the help name them.
inline constexpr ConfigKey kConfigKeys[] = {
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
     "where the consent page sends the code: http://127.0.0.1:PORT/ (unset: login takes a "
     "free port), or urn:ietf:wg:oauth:2.0:oob (blocked for new clients)"},
    {"export_preferences", nullptr, nullptr, &InstallationConfig::exportPreferences, false,
     "comma-separated export labels that a background mount's export requester answers with"},
    {"poll_interval", nullptr, nullptr, nullptr, false,
     "seconds between looks at the drive's changes made elsewhere (0: only when asked with "
     "SIGUSR1; default 60)",
     &InstallationConfig::pollInterval, 0, 86400},
    {"cache_dir", "CIRRUSVOL_CACHE_DIR", &InstallationConfig::cacheDir, nullptr, false,
     "the folder for the spool files of files being written, where an upload that failed "
     "leaves its bytes (default $XDG_CACHE_HOME/cirrusvol)"},
    {"resumable_threshold", "CIRRUSVOL_RESUMABLE_THRESHOLD",
     &InstallationConfig::resumableThreshold, nullptr, false,
     "content above this size is uploaded in a resumable session, in chunks (default 8M; "
     "K, M and G count 1024, 1024^2 and 1024^3 bytes)"},
    {"upload_chunk_size", "CIRRUSVOL_UPLOAD_CHUNK_SIZE", &InstallationConfig::uploadChunkSize,
     nullptr, false,
     "the size of each chunk of a resumable upload, a multiple of 256K (default 8M)"},
    {"export_formats", nullptr, nullptr, &InstallationConfig::exportFormats, false,
     "comma-separated KIND=FORMAT items: the format each kind of document is read in on Linux "
     "(defaults document=docx, spreadsheet=xlsx, presentation=pptx, drawing=svg, other=pdf)"},
};

// How content is uploaded, from the configuration.
struct UploadSettings {
    int64_t resumableThreshold = 8 * 1048576; // larger content goes in a resumable session
    int64_t chunkSize = 8 * 1048576;          // a multiple of kUploadChunkGranularity
};
// Every chunk of a resumable upload but the last is a multiple of this.
inline constexpr int64_t kUploadChunkGranularity = 262144;

// A size: decimal digits with an optional K, M or G (also KiB, MiB, GiB).
// False for anything else.
bool ParseByteSize(const std::string& text, int64_t& bytes);
// The upload settings of config (defaults where empty). False with a message in
// error for a value that is not a size, or a chunk size that is not a positive
// multiple of 256 KiB; out then holds the defaults for what was wrong.
bool ReadUploadSettings(const InstallationConfig& config, UploadSettings& out, std::string& error);
// The folder for spool files: config's cache_dir, else $XDG_CACHE_HOME/cirrusvol,
// else ~/.cache/cirrusvol.
std::string CacheFolder(const InstallationConfig& config);

// Reads "key = value" lines (# comments) of a configuration file into config.
// Returns false with a message in error when the file cannot be read or holds a
// line that is not "key = value", names a key not in kConfigKeys or gives a
// number key something other than a number in its range.
bool LoadConfigFile(const std::string& path, InstallationConfig& config, std::string& error);
// Sets key's value as the configuration file gives it. False with a message in
// error (config unchanged) when a number key's value is no decimal number from
// its low to its high.
bool AssignConfigValue(InstallationConfig& config, const ConfigKey& key, const std::string& value,
                       std::string& error);
// Takes the value of each key that has an environment variable from the
// environment, where set.
void ApplyEnvironment(InstallationConfig& config);
// The first required key whose value is empty, or null when the set is complete.
const ConfigKey* MissingConfigKey(const InstallationConfig& config);

// The OAuth scope asked for: full access to the drive, named by the URL of
// "/auth/drive" on the Drive API host.
std::string DriveScope(const InstallationConfig& config);

// The settings folder as the handler names it: the assign "Devs:Cloud" stands
// for the host folder.
inline constexpr const char* kSettingsAssign = "Devs:Cloud";
// What the settings folder holds.
inline constexpr const char* kConfigFileName = "cirrusvol.conf";
inline constexpr const char* kLogFileName = "cirrusvol.log"; // a background mount's messages
inline constexpr const char* kClientCodeFileName = "google_drive_client_code";
inline constexpr const char* kAccessTokenFileName = "google_drive_access_token";
inline constexpr const char* kRefreshTokenFileName = "google_drive_refresh_token";
inline constexpr const char* kCodePageFolderName = ".codepages";
// The code page of local names; its table is kCodePageName + ".txt" in the code
// page folder.
inline constexpr const char* kCodePageName = "windows-1250";

// "Devs:Cloud/" followed by name: how the handler reaches a settings file.
std::string SettingsPath(const char* name);
// The host folder that stands for "Devs:Cloud/": the explicit one when given,
// else $CIRRUSVOL_SETTINGS, else $XDG_CONFIG_HOME/cirrusvol (~/.config/cirrusvol).
std::string SettingsFolder(const std::string& explicitFolder);
// Makes "Devs:Cloud/" stand for the host folder.
void MapSettingsFolder(const std::string& folder);
