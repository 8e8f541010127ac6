// cirrusvol: mounts the drive with FUSE, signs in, and runs the DOS console.
// `cirrusvol help` tells how; the command line is read in command_line.cpp.
#include "backend/google_drive_handler.h"
#include "base/shown_text.h"
#include "cli/command_line.h"
#include "cli/config_keys.h"
#include "cli/dos_console.h"
#include "cli/invocation.h"
#include "cli/login.h"
#include "cli/mount_command.h"
#include "cli/status_command.h"
#include "cli/version_text.h"
#include "support/private_folder.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Gives text in a form a shell reads back as one word, for the commands shown to the person. Text
// made only of the listed characters stays bare; a space, a quote or a tilde brings the quotes.
std::string shellQuoted(const std::string& text) {
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+:=@%,") == std::string::npos)
        return text;
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Works from an empty configuration, so the version can be shown without a settings folder or a
// configuration file.
int printVersion() {
    cGoogleDriveHandler handler{InstallationConfig{}};
    handler.init();
    std::fputs(VersionText(handler.versionString.c_str()).c_str(), stdout);
    return 0;
}

// The folder the installed data lies in: share/cirrusvol beside the program's
// bin folder, else the source tree's data folder of a build that is not installed.
std::string dataFolder() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        // Two steps up from the program: /usr/bin/cirrusvol gives /usr/share/cirrusvol.
        fs::path installed = fs::path(self).parent_path().parent_path() / "share" / "cirrusvol";
        if (fs::exists(installed)) return installed.string();
    }
    return CIRRUSVOL_DATA_DIR;
}

// The code page table ships with the program: put it into the settings folder
// when it is not there yet.
void installCodePage(const std::string& settings) {
    std::string target = CodePageTable(settings);
    // A table already there is left alone, so changes made to it last.
    if (fs::exists(target)) return;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    // A failed copy is not reported; the command goes on without the table.
    fs::copy_file(dataFolder() + "/codepages/" + kCodePageName + ".txt", target, ec);
}

// Reads the configuration: the file, then the environment, then -o KEY=VALUE.
bool loadConfiguration(Invocation& run, std::string& error) {
    const CommandLine& o = run.options;
    std::string configFile = o.config.empty() ? run.settings + "/" + kConfigFileName : o.config;
    bool exists = fs::exists(configFile);
    InstallationConfig& config = run.config;
    // The built-in redirect address is set aside while the sources are read. A field still empty
    // afterwards shows that none of them set one; that is noted in redirectConfigured before the
    // default returns.
    const std::string outOfBand = config.redirectUri;
    config.redirectUri.clear();
    // The default file may be absent, but one named with --config is always loaded, so that
    // LoadConfigFile decides about a missing one.
    if ((!o.config.empty() || exists) && !LoadConfigFile(configFile, config, error)) return false;
    ApplyEnvironment(config);
    for (const auto& [key, value] : o.configValues) {
        std::string wrong;
        if (!SetConfigValue(config, *FindConfigKey(key), value, wrong)) {
            error = "-o " + wrong;
            return false;
        }
    }
    run.redirectConfigured = !config.redirectUri.empty();
    if (!run.redirectConfigured) config.redirectUri = outOfBand;
    // Checked only after all three sources, since any of them may supply a required key.
    if (const ConfigKeyRow* missing = MissingConfigKey(config)) {
        std::string keys;
        for (const ConfigKeyRow& row : ConfigKeyRows())
            if (row.required) keys += (keys.empty() ? "" : ", ") + std::string(row.key);
        error = exists ? "the configuration lacks " + std::string(missing->key) + " (" +
                             missing->help + "): set it in " + configFile +
                             (missing->environment != nullptr
                                  ? ", as $" + std::string(missing->environment)
                                  : std::string()) +
                             ", or with -o " + missing->key + "=VALUE"
                       : "no configuration file " + configFile +
                             ": it holds \"key = value\" lines for " + keys +
                             " (see `cirrusvol help mount`)";
        return false;
    }
    // These values are read only to be checked and are then dropped: a bad one stops the command
    // here, and && keeps the first failure's reason in error.
    UploadSettings uploads;
    int64_t exportMaxSize = 0, cap = 0;
    bool keepConflicts = true;
    return ReadUploadSettings(config, uploads, error) && ReadCacheCap(config, cap, error) &&
           ReadExportMaxSize(config, exportMaxSize, error) &&
           ReadConflictMode(config, keepConflicts, error);
}

// Fills run in the order its parts depend on: the settings folder comes first, because the default
// configuration file is looked for in it. Paths are made absolute because a background mount later
// changes its working folder to /, where relative ones would lead elsewhere.
bool prepare(const CommandLine& options, Invocation& run, std::string& error) {
    run.options = options;
    std::string settings = SettingsFolder(options.settings);
    if (!EnsurePrivateFolder(settings, "the settings folder", error)) return false;
    run.settings = fs::absolute(settings).lexically_normal().string();
    // Normalising keeps a trailing slash, so it is cut here; the root folder "/" must keep its
    // only one.
    if (run.settings.size() > 1 && run.settings.back() == '/') run.settings.pop_back();
    if (!options.config.empty()) run.options.config = fs::absolute(options.config).string();
    std::string where;
    // The suggested commands repeat just the folders given as options, in absolute form, so they
    // work from another working folder too.
    if (!options.settings.empty()) where += " --settings " + shellQuoted(run.settings);
    if (!options.config.empty()) where += " --config " + shellQuoted(run.options.config);
    run.loginCommand = "cirrusvol login" + where;
    run.mountCommand = "cirrusvol mount" + where + " MOUNTPOINT";
    if (!run.options.mountPoint.empty()) {
        // Brought to the form IsMountPoint compares with: /mnt/a/../drive/ becomes /mnt/drive.
        // Symbolic links are not resolved.
        std::string mp = fs::absolute(run.options.mountPoint).lexically_normal().string();
        if (mp.size() > 1 && mp.back() == '/') mp.pop_back();
        run.options.mountPoint = mp;
    }
    return loadConfiguration(run, error);
}
} // namespace

int main(int argc, char** argv) {
    CommandLine options;
    std::string error;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "cirrusvol: %s\nRun `cirrusvol help` for the usage.\n",
                     escapeControls(error, true).c_str());
        return 2;
    }
    if (options.command == Command::Help) {
        std::fputs(HelpText(options.helpTopic).c_str(), stdout);
        return 0;
    }
    if (options.command == Command::Version) return printVersion();
    // These two talk to a mount that already runs, so they go before prepare() and need no valid
    // configuration; the mount point is passed on as typed.
    if (options.command == Command::Status || options.command == Command::Sync)
        return RunStatusCommand(CommandName(options.command), options.mountPoint);
    Invocation run;
    if (!prepare(options, run, error)) {
        std::fprintf(stderr, "cirrusvol: %s\n", escapeControls(error, true).c_str());
        return 1;
    }
    MapSettingsFolder(run.settings);
    if (options.command == Command::Login) return RunLogin(run);
    // Login has returned by now: only the console and the mount get the code page table.
    installCodePage(run.settings);
    return options.command == Command::Dos ? RunDos(run) : RunMount(run);
}
