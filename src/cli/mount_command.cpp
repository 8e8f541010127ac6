#include "cli/mount_command.h"

#include "base/log.h"
#include "base/shown_text.h"
#include "base/transfer_all.h"
#include "cli/handler_start.h"
#include "cli/mount_point.h"
#include "cli/mount_status.h"
#include "cli/status_channel.h"
#include "cli/systemd_notify.h"
#include "cli/transfer_view.h"
#include "fuse/fuse_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How the outcome of the start reaches the person: through the pipe to the
// waiting parent (background), or on standard error (foreground). The log gets
// every failure as well unless it is the terminal.
struct StartReport {
    int pipeFd = -1;
    bool logIsTerminal = true;
    std::string logFile;

    int failed(const std::string& reason) {
        if (!logIsTerminal) LogError("%s", reason.c_str());
        std::string text = reason;
        if (!logIsTerminal) text += " (the log: " + logFile + ")";
        if (pipeFd >= 0) {
            text = "-" + text;
            (void)!write(pipeFd, text.data(), text.size());
            close(pipeFd);
            pipeFd = -1;
        } else {
            std::fprintf(stderr, "cirrusvol: %s\n", escapeControls(text, true).c_str());
        }
        return 1;
    }
};

// The parent of a background start: returns once the child reports.
int awaitChild(int readFd, pid_t child) {
    std::string message;
    ReadToEnd(readFd, message); // a read that fails ends the report too
    close(readFd);
    if (!message.empty() && message[0] == '+') return 0;
    std::fprintf(stderr, "cirrusvol: %s\n",
                 message.size() > 1 ? escapeControls(message.substr(1), true).c_str()
                                    : "the mount process ended early");
    int status = 0;
    waitpid(child, &status, 0);
    return 1;
}

// Becomes the background process: a session of its own, no terminal input, the
// root folder as working folder. Standard error stays until the mount serves,
// so that FUSE's own messages reach the terminal.
void detach() {
    setsid();
    (void)!chdir("/");
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
}

void stderrTo(const std::string& logFile) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

// What cannot be right before the handler starts, in plain words; "" when all is.
std::string startProblem(const Invocation& run) {
    const CommandLine& o = run.options;
    std::string problem = FuseProblem();
    if (problem.empty()) problem = MountPointProblem(o.mountPoint, o.nonempty, ReadMountInfo());
    if (problem.empty()) problem = SettingsProblem(run);
    return problem;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "none" : out;
}

// Signs in, mounts and serves until unmounted; the process is the one that
// stays (the background child, or the only one).
int serve(const Invocation& run, StartReport& report) {
    const CommandLine& o = run.options;
    LogInfo("mounting the drive on %s (settings %s, mount options %s)", o.mountPoint.c_str(),
            run.settings.c_str(), joined(o.fuseOptions).c_str());
    // Exact UTF-8 names; the export requester only for a mount that asks for it.
    std::string requester =
        o.requester.empty() ? (o.foreground && isatty(0) ? "tty" : "auto") : o.requester;
    std::string reason;
    StartedHandler started =
        StartHandler(run, LinuxLocalNames(o.requester == "tty", !o.hideTrash), requester, reason);
    if (!started.device) return report.failed("the drive could not be mounted: " + reason);
    DosDevice& device = *started.device;
    std::shared_ptr<StartupRequesters> requesters = started.requesters;
    NameMapping names;
    std::string error;
    LogInfo("signed in to %s", run.config.accountsHost.c_str());

    BridgeOptions bridge;
    bridge.mountPoint = o.mountPoint;
    bridge.mountOptions = o.fuseOptions;
    bridge.readOnly = o.readOnly;
    bridge.onMounted = [&] {
        requesters->started();
        LogInfo("the drive is mounted on %s%s", o.mountPoint.c_str(),
                o.readOnly ? " (read-only)" : "");
        NotifySystemd(("READY=1\nSTATUS=Mounted on " + o.mountPoint).c_str());
        if (report.pipeFd >= 0) {
            (void)!write(report.pipeFd, "+", 1);
            close(report.pipeFd);
            report.pipeFd = -1;
            stderrTo(report.logIsTerminal ? "/dev/null" : report.logFile);
        } else {
            std::fprintf(stderr, "cirrusvol: mounted on %s (Ctrl-C unmounts)\n",
                         o.mountPoint.c_str());
        }
    };
    auto status = std::make_unique<StatusChannel>();
    std::string statusError;
    std::error_code ec;
    std::string kernelPath = std::filesystem::canonical(o.mountPoint, ec).string();
    if (ec || !status->open(StatusFolders(static_cast<unsigned>(getuid())),
                            ec ? o.mountPoint : kernelPath, MountStatusAnswer(device), statusError))
        LogWarning("`cirrusvol status` and `cirrusvol sync` cannot reach this mount: %s",
                   ec ? ec.message().c_str() : statusError.c_str());
    int rc = RunFuseBridge(device, names, bridge, error);
    NotifySystemd("STOPPING=1");
    if (rc != 0)
        report.failed(error);
    else
        LogInfo("unmounted %s", o.mountPoint.c_str());
    // A sync under way ends with its uploads' attempts, before the handler goes.
    status.reset();
    device.Dismount();
    return rc;
}
} // namespace

int RunMount(const Invocation& run) {
    const CommandLine& o = run.options;
    StartReport report;
    std::string problem = startProblem(run);
    if (!problem.empty()) return report.failed(problem);

    std::string logFile = o.logFile;
    if (logFile.empty() && !o.foreground) logFile = run.settings + "/" + kLogFileName;
    if (!logFile.empty()) {
        std::string error;
        if (!SetLogFile(logFile, error)) return report.failed(error);
        report.logIsTerminal = false;
        report.logFile = logFile;
    }
    SetLogThreshold(o.logLevel.value_or(LogLevel::Info));
    HideSecretsInLog(run);

    if (!o.foreground) {
        // The background process starts before any thread exists.
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return report.failed(std::string("pipe: ") + std::strerror(errno));
        pid_t child = fork();
        if (child < 0) return report.failed(std::string("fork: ") + std::strerror(errno));
        if (child > 0) {
            close(pipeFds[1]);
            return awaitChild(pipeFds[0], child);
        }
        close(pipeFds[0]);
        report.pipeFd = pipeFds[1];
        detach();
    }
    // In the foreground -v shows the running transfers on the terminal,
    // wherever the log goes.
    std::optional<TransferView> view;
    if (o.foreground && o.logLevel == LogLevel::Debug) view.emplace(STDERR_FILENO);
    return serve(run, report);
}
