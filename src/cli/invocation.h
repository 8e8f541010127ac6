#pragma once
// What a command starts from once the command line and the configuration are read.
#include "backend/settings.h"
#include "cli/command_line.h"

#include <string>

// The settings folder's copy of the code page table of local names.
inline std::string CodePageTable(const std::string& settings) {
    return settings + "/" + kCodePageFolderName + "/" + kCodePageName + ".txt";
}

struct Invocation {
    CommandLine options;
    InstallationConfig config;
    std::string settings;            // the settings folder, absolute
    std::string loginCommand;        // the login command for these settings, to show in messages
    std::string mountCommand;        // the mount command for these settings, MOUNTPOINT last
    bool redirectConfigured = false; // redirect_uri came from the configuration
};
