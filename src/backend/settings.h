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

    // The network: retries, time limits, listing pages and read-ahead.
    double retryTries = 6;       // attempts per request, the first one included
    double retrySeconds = 120;   // the longest a request keeps retrying
    double connectTimeout = 30;  // seconds to open a connection
    double stallTimeout = 60;    // seconds without progress that end an attempt
    double pageSize = 1000;      // entries asked for per listing page
    double readAheadMinMiB = 1;  // the read-ahead window a sequential read starts with
    double readAheadMaxMiB = 64; // the largest it grows to
    // Seconds between polls of the drive's change feed while mounted; 0 polls
    // only when asked (SIGUSR1).
    double pollInterval = 60;
    // "kind=format" items over the default export format of each kind of document
    // (document=docx, spreadsheet=xlsx, presentation=pptx, drawing=svg, other=pdf).
    std::vector<std::string> exportFormats;
    std::string cacheDir; // spool files; empty: the default (CacheFolder)
    // The content cache's cap, a size (ParseByteSize; 0: no content cache);
    // empty: a tenth of the cache folder's free space at the start, at most 10 GiB.
    std::string cacheMaxSize;
    double cacheMaxAge = 7 * 24 * 3600; // seconds a cached file stays unused
    // Write-back: a close queues the upload (1) or waits for it (0); the wait
    // after the last close before an upload starts; uploads at a time; the
    // longest an unmount waits for the queue.
    double writeBack = 1;
    double writeBackDelay = 2;
    double transfers = 4;
    double unmountWait = 60;
    std::string resumableThreshold; // a size (ParseByteSize); empty: the default
    std::string uploadChunkSize;    // a size; empty: the default
    std::string exportMaxSize;      // a size; empty: the default (kDefaultExportMaxSize)
    std::string conflicts;          // keep or overwrite; empty: keep
    // The folder the volume shows as its root: "" My Drive's, "shared:NAME"
    // the shared drive named NAME, else a folder's id.
    std::string root;
    // My Drive's root shows the folders "Shared drives" and "Shared with me" (1).
    double sharedFolders = 1;
};

// One configuration key. Exactly one of text, list and number is set: a text
// takes the value as it stands, a list takes its comma-separated items (trimmed,
// empty ones dropped), a number takes a decimal value from low to high (a whole
// one where whole is set).
struct ConfigKey {
    const char* key;         // as written in the configuration file
    const char* environment; // the variable that overrides the file, or null
    std::string InstallationConfig::*text;
    std::vector<std::string> InstallationConfig::*list;
    bool required; // a mount or login without it is refused
    const char* help;
    double InstallationConfig::*number = nullptr;
    double low = 0, high = 0;
    bool whole = false;
};

constexpr ConfigKey TextKey(const char* key, const char* environment,
                            std::string InstallationConfig::*field, bool required,
                            const char* help) {
    return {key, environment, field, nullptr, required, help, nullptr, 0, 0, false};
}
constexpr ConfigKey ListKey(const char* key, std::vector<std::string> InstallationConfig::*field,
                            const char* help) {
    return {key, nullptr, nullptr, field, false, help, nullptr, 0, 0, false};
}
constexpr ConfigKey NumberKey(const char* key, double InstallationConfig::*field, double low,
                              double high, bool whole, const char* help) {
    return {key, nullptr, nullptr, nullptr, false, help, field, low, high, whole};
}

// Every key, in the order in which the messages and the help name them.
inline constexpr ConfigKey kConfigKeys[] = {
    TextKey("client_id", "CIRRUSVOL_CLIENT_ID", &InstallationConfig::clientId, true,
            "the OAuth client identifier (a Desktop app client)"),
    TextKey("client_secret", "CIRRUSVOL_CLIENT_SECRET", &InstallationConfig::clientSecret, true,
            "the OAuth client secret that goes with client_id"),
    TextKey("api_key", "CIRRUSVOL_API_KEY", &InstallationConfig::apiKey, true,
            "the API key sent with every Drive request"),
    TextKey("api_host", "CIRRUSVOL_API_HOST", &InstallationConfig::apiHost, true,
            "scheme and host of the Drive API, e.g. https://www.googleapis.com"),
    TextKey("accounts_host", "CIRRUSVOL_ACCOUNTS_HOST", &InstallationConfig::accountsHost, true,
            "scheme and host of the token endpoint, e.g. https://accounts.google.com"),
    TextKey("ca_file", "CIRRUSVOL_CA_FILE", &InstallationConfig::caFile, false,
            "a PEM file of a certificate authority to trust as well (verification stays on)"),
    TextKey("redirect_uri", "CIRRUSVOL_REDIRECT_URI", &InstallationConfig::redirectUri, false,
            "where the consent page sends the code: http://127.0.0.1:PORT/ (unset: login takes a "
            "free port), or urn:ietf:wg:oauth:2.0:oob (blocked for new clients)"),
    ListKey("export_preferences", &InstallationConfig::exportPreferences,
            "comma-separated export labels that a background mount's export requester answers "
            "with"),
    NumberKey("retry_tries", &InstallationConfig::retryTries, 1, 100, true,
              "attempts per request before a transient failure counts (default 6: waits of "
              "1, 2, 4, 8, 16 s plus up to 1 s)"),
    NumberKey("retry_seconds", &InstallationConfig::retrySeconds, 0, 86400, false,
              "the longest one request keeps retrying, in seconds (default 120)"),
    NumberKey("connect_timeout", &InstallationConfig::connectTimeout, 0.1, 3600, false,
              "seconds to open a connection before the attempt fails (default 30)"),
    NumberKey("stall_timeout", &InstallationConfig::stallTimeout, 0.1, 3600, false,
              "seconds without a byte sent or received before the attempt fails (default 60)"),
    NumberKey("page_size", &InstallationConfig::pageSize, 1, 1000, true,
              "entries asked for per listing page (default 1000, the service's maximum)"),
    NumberKey("read_ahead_min", &InstallationConfig::readAheadMinMiB, 1, 1024, true,
              "MiB read ahead when a file is first read in sequence (default 1)"),
    NumberKey("read_ahead_max", &InstallationConfig::readAheadMaxMiB, 1, 1024, true,
              "MiB the read-ahead grows to while reading stays sequential (default 64)"),
    NumberKey("poll_interval", &InstallationConfig::pollInterval, 0, 86400, false,
              "seconds between looks at the drive's changes made elsewhere (0: only when asked "
              "with SIGUSR1; default 60)"),
    TextKey("cache_dir", "CIRRUSVOL_CACHE_DIR", &InstallationConfig::cacheDir, false,
            "the folder for the content cache and the spool files of files being written, where "
            "an upload that failed leaves its bytes (default $XDG_CACHE_HOME/cirrusvol)"),
    TextKey("cache_max_size", "CIRRUSVOL_CACHE_MAX_SIZE", &InstallationConfig::cacheMaxSize, false,
            "the most the content cache holds of files read, a size like 2G (0: no content "
            "cache; default a tenth of the cache folder's free space at the start, at most 10G)"),
    NumberKey("cache_max_age", &InstallationConfig::cacheMaxAge, 0, 3650.0 * 86400, false,
              "seconds a cached file stays in the content cache unused (default 604800, a "
              "week)"),
    NumberKey("write_back", &InstallationConfig::writeBack, 0, 1, true,
              "1: close() returns once the content is queued in the cache folder and uploads run "
              "beside; 0: close() waits for the upload and reports its outcome (default 1)"),
    NumberKey("write_back_delay", &InstallationConfig::writeBackDelay, 0, 3600, false,
              "seconds after the last close or write before a queued upload starts (default 2)"),
    NumberKey("transfers", &InstallationConfig::transfers, 1, 32, true,
              "queued uploads sent at a time, each on its own connection (default 4)"),
    NumberKey("unmount_wait", &InstallationConfig::unmountWait, 0, 86400, false,
              "seconds an unmount waits for queued uploads before leaving them for the next "
              "mount (default 60)"),
    TextKey("resumable_threshold", "CIRRUSVOL_RESUMABLE_THRESHOLD",
            &InstallationConfig::resumableThreshold, false,
            "content above this size is uploaded in a resumable session, in chunks (default 8M; "
            "K, M and G count 1024, 1024^2 and 1024^3 bytes)"),
    TextKey("upload_chunk_size", "CIRRUSVOL_UPLOAD_CHUNK_SIZE",
            &InstallationConfig::uploadChunkSize, false,
            "the size of each chunk of a resumable upload, a multiple of 256K (default 64M)"),
    TextKey("export_max_size", "CIRRUSVOL_EXPORT_MAX_SIZE", &InstallationConfig::exportMaxSize,
            false,
            "the largest export of a document that is read; a larger one fails with \"File too "
            "large\" (default 1G)"),
    TextKey("conflicts", "CIRRUSVOL_CONFLICTS", &InstallationConfig::conflicts, false,
            "keep: every change names the version this mount last saw, and content the drive "
            "refuses as changed elsewhere since is stored beside it as NAME (conflict "
            "YYYY-MM-DD HHMMSS).EXT; overwrite: the last writer wins (default keep)"),
    ListKey("export_formats", &InstallationConfig::exportFormats,
            "comma-separated KIND=FORMAT items: the format each kind of document is read in on "
            "Linux (defaults document=docx, spreadsheet=xlsx, presentation=pptx, drawing=svg, "
            "other=pdf)"),
    TextKey("root", nullptr, &InstallationConfig::root, false,
            "the folder shown as the mount's root: shared:NAME for the shared drive NAME, or a "
            "folder's id (default: My Drive)"),
    NumberKey("shared_folders", &InstallationConfig::sharedFolders, 0, 1, true,
              "1: the root of My Drive shows the folders \"Shared drives\" and \"Shared with "
              "me\"; 0: neither is there (default 1)"),
};

// How content is uploaded, from the configuration.
struct UploadSettings {
    int64_t resumableThreshold = 8 * 1048576; // larger content goes in a resumable session
    // A multiple of kUploadChunkGranularity. Each chunk costs a round trip and
    // is sent from the spool file, so a large one costs no memory.
    int64_t chunkSize = 64 * 1048576;
};
// Every chunk of a resumable upload but the last is a multiple of this.
inline constexpr int64_t kUploadChunkGranularity = 262144;

// The largest export read when export_max_size is not set.
inline constexpr int64_t kDefaultExportMaxSize = int64_t{1} << 30;

// A size: decimal digits with an optional K, M or G (also KiB, MiB, GiB).
// False for anything else.
bool ParseByteSize(const std::string& text, int64_t& bytes);
// The upload settings of config (defaults where empty). False with a message in
// error for a value that is not a size, or a chunk size that is not a positive
// multiple of 256 KiB; out then holds the defaults for what was wrong.
bool ReadUploadSettings(const InstallationConfig& config, UploadSettings& out, std::string& error);
// The content cache's cap from config: bytes, or -1 for the default. False
// with a message in error for a value that is not a size.
bool ReadCacheCap(const InstallationConfig& config, int64_t& bytes, std::string& error);
// config's export_max_size in bytes (kDefaultExportMaxSize when empty). False
// with a message in error, and the default in bytes, for a value that is not a
// size above 0.
bool ReadExportMaxSize(const InstallationConfig& config, int64_t& bytes, std::string& error);
// config's conflicts: keep true for keep (or empty), false for overwrite. False
// with a message in error, and keep true, for any other value.
bool ReadConflictMode(const InstallationConfig& config, bool& keep, std::string& error);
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
// its low to its high (or not a whole one where the key wants one).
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
