// cirrusvol: mounts the drive with FUSE, and signs in.
//   cirrusvol mount MOUNTPOINT [--settings DIR] [--config FILE] [--foreground]
//                              [--requester tty|auto] [--verbose] [--log FILE]
//   cirrusvol login [--settings DIR] [--config FILE]
#include "backend/google_drive_handler.h"
#include "backend/settings.h"
#include "cli/login.h"
#include "dos/dos_client.h"
#include "fuse/fuse_bridge.h"
#include "handler/task_process.h"
#include "platform/requester.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
struct Options {
    std::string command, mountPoint, settings, config, requester, log;
    bool foreground = false, verbose = false;
};

int usage(const char* error) {
    if (error != nullptr) std::fprintf(stderr, "cirrusvol: %s\n", error);
    std::fprintf(
        stderr,
        "usage: cirrusvol mount MOUNTPOINT [--settings DIR] [--config FILE] [--foreground]\n"
        "                                  [--requester tty|auto] [--verbose] [--log FILE]\n"
        "       cirrusvol login [--settings DIR] [--config FILE]\n");
    return 2;
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "no command";
        return false;
    }
    o.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--settings") {
            if (!value(o.settings)) return false;
        } else if (arg == "--config") {
            if (!value(o.config)) return false;
        } else if (arg == "--requester") {
            if (!value(o.requester)) return false;
            if (o.requester != "tty" && o.requester != "auto") {
                error = "--requester is tty or auto";
                return false;
            }
        } else if (arg == "--log") {
            if (!value(o.log)) return false;
        } else if (arg == "--foreground" || arg == "-f")
            o.foreground = true;
        else if (arg == "--verbose" || arg == "-v")
            o.verbose = true;
        else if (arg[0] != '-' && o.command == "mount" && o.mountPoint.empty())
            o.mountPoint = arg;
        else {
            error = "unknown argument " + arg;
            return false;
        }
    }
    if (o.command == "mount" && o.mountPoint.empty()) {
        error = "mount needs a MOUNTPOINT";
        return false;
    }
    if (o.command != "mount" && o.command != "login") {
        error = "unknown command " + o.command;
        return false;
    }
    return true;
}

// The settings folder's copy of the code page table of local names.
std::string codePageTable(const std::string& settings) {
    return settings + "/" + kCodePageFolderName + "/" + kCodePageName + ".txt";
}

// The code page table ships with the program: put it into the settings folder
// when it is not there yet.
void installCodePage(const std::string& settings) {
    std::string target = codePageTable(settings);
    if (fs::exists(target)) return;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    const std::string shipped = std::string("/codepages/") + kCodePageName + ".txt";
    for (const std::string& source :
         {CIRRUSVOL_DATA_DIR + shipped, "/usr/share/cirrusvol" + shipped}) {
        if (fs::exists(source)) {
            fs::copy_file(source, target, ec);
            return;
        }
    }
}

int mountMain(const Options& o, const InstallationConfig& config, const std::string& settings) {
    int report[2] = {-1, -1};
    if (!o.foreground) {
        // Start the background process before any thread exists; it tells the
        // parent through a pipe whether the mount came up.
        if (pipe(report) != 0) return 1;
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            close(report[1]);
            char buffer[1024];
            ssize_t n = read(report[0], buffer, sizeof buffer - 1);
            if (n > 0 && buffer[0] == '+') return 0;
            buffer[n > 0 ? n : 0] = 0;
            std::fprintf(stderr, "cirrusvol: %s\n",
                         n > 1 ? buffer + 1 : "the mount process ended early");
            int status = 0;
            waitpid(child, &status, 0);
            return 1;
        }
        close(report[0]);
        setsid();
        std::string logFile = o.log.empty() ? settings + "/" + kLogFileName : o.log;
        int null = open("/dev/null", O_RDWR);
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(log >= 0 ? log : null, 1);
        dup2(log >= 0 ? log : null, 2);
        if (null > 2) close(null);
        if (log > 2) close(log);
    }
    auto fail = [&](const std::string& reason) {
        if (report[1] >= 0) {
            std::string message = "-" + reason;
            (void)!write(report[1], message.data(), message.size());
        } else {
            std::fprintf(stderr, "cirrusvol: %s\n", reason.c_str());
        }
        return 1;
    };

    std::string requester =
        o.requester.empty() ? (o.foreground && isatty(0) ? "tty" : "auto") : o.requester;
    if (requester == "tty")
        SetRequesterBackend(std::make_shared<TtyRequesters>());
    else
        SetRequesterBackend(std::make_shared<AutoRequesters>(config.exportPreferences));
    if (o.verbose)
        SetLogSink([](const char* line) { std::fprintf(stderr, "cirrusvol: %s\n", line); });
    SetBackendFactory([config] { return std::make_unique<cGoogleDriveHandler>(config); });

    // Exact UTF-8 names; the export requester only for a mount that asks for it.
    SetLocalNames(LinuxLocalNames(o.requester == "tty"));
    NameMapping names;
    std::string error;
    std::unique_ptr<DosDevice> device = DosDevice::Mount(error);
    if (!device)
        return fail(error + " (see the messages above, or the log in the settings folder)");

    BridgeOptions bridge;
    bridge.mountPoint = o.mountPoint;
    bridge.verbose = o.verbose;
    bridge.onMounted = [&] {
        if (report[1] >= 0) {
            (void)!write(report[1], "+", 1);
            close(report[1]);
            report[1] = -1;
        } else {
            std::fprintf(stderr, "cirrusvol: mounted on %s (Ctrl-C unmounts)\n",
                         o.mountPoint.c_str());
        }
    };
    int rc = RunFuseBridge(*device, names, bridge, error);
    if (rc != 0) fail(error);
    device->Dismount();
    device.reset();
    return rc;
}
} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) return usage(error.c_str());
    std::string settings = SettingsFolder(o.settings);
    std::error_code ec;
    fs::create_directories(settings, ec);
    if (ec) {
        std::fprintf(stderr, "cirrusvol: cannot use settings folder %s: %s\n", settings.c_str(),
                     ec.message().c_str());
        return 1;
    }
    settings = fs::absolute(settings).string();
    InstallationConfig config;
    std::string configFile = o.config.empty() ? settings + "/" + kConfigFileName : o.config;
    if ((!o.config.empty() || fs::exists(configFile)) &&
        !LoadConfigFile(configFile, config, error)) {
        std::fprintf(stderr, "cirrusvol: %s\n", error.c_str());
        return 1;
    }
    ApplyEnvironment(config);
    if (const ConfigKey* missing = MissingConfigKey(config)) {
        std::fprintf(stderr, "cirrusvol: the configuration lacks %s, %s (set it in %s or %s)\n",
                     missing->key, missing->help, configFile.c_str(),
                     missing->environment != nullptr ? missing->environment : "the environment");
        return 1;
    }
    MapSettingsFolder(settings);
    if (o.command == "login") return RunLogin(config, settings);
    installCodePage(settings);
    if (!o.mountPoint.empty()) o.mountPoint = fs::absolute(o.mountPoint).string();
    return mountMain(o, config, settings);
}
