#pragma once
// What a command starts from once the command line and the configuration are read.
#include "backend/settings.h"
#include "cli/command_line.h"

#include <string>

// The files of the settings folder that the commands look at (the back-end
// names them the same).
inline constexpr const char* kClientCodeFile = "google_drive_client_code";
inline constexpr const char* kAccessTokenFile = "google_drive_access_token";
inline constexpr const char* kRefreshTokenFile = "google_drive_refresh_token";
inline constexpr const char* kLogFile = "cirrusvol.log";

struct Invocation {
    CommandLine options;
    InstallationConfig config;
    std::string settings;            // the settings folder, absolute
    std::string loginCommand;        // the login command for these settings, to show in messages
    std::string mountCommand;        // the mount command for these settings, MOUNTPOINT last
    bool redirectConfigured = false; // redirect_uri came from the configuration
};
