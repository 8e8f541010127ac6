/*
 * Checks the settings on disk, then brings the handler up for a command. StartHandler first puts
 * the process-wide parts in place (requesters, packet log, back-end factory, poll interval, local
 * names) and only then mounts, so that they are there when the handler starts. When no device
 * comes back, the reason is built from the messages the requesters caught, or else from the last
 * failed request.
 */
#include "cli/handler_start.h"

#include "backend/google_drive_handler.h"
#include "backend/http_log.h"
#include "base/log.h"
#include "cli/packet_log.h"
#include "handler/task_process.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the callers.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A settings file counts as present from two bytes on, as the back-end reads it.
bool present(const std::string& path) {
    return fileText(path).size() > 1;
}

// Without a line end the search gives npos and the whole text is taken.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// The wrapper is both installed and returned, because StartHandler and its caller need the
// messages it collects. A mode other than "tty" gets the automatic requesters.
std::shared_ptr<StartupRequesters> chooseRequesters(const Invocation& run,
                                                    const std::string& mode) {
    std::shared_ptr<RequesterBackend> inner;
    if (mode == "tty")
        inner = std::make_shared<TtyRequesters>();
    else
        inner = std::make_shared<AutoRequesters>(run.config.exportPreferences);
    auto startup = std::make_shared<StartupRequesters>(inner);
    SetRequesterBackend(startup);
    return startup;
}
} // namespace

std::string SettingsProblem(const Invocation& run) {
    if (!present(run.settings + "/" + kClientCodeFileName))
        return "no client code found in " + run.settings + ": run `" + run.loginCommand + "`";
    if (!run.config.caFile.empty()) {
        std::ifstream ca(run.config.caFile);
        if (!ca)
            return "the certificate authority file " + run.config.caFile +
                   " (ca_file) cannot be read: " + std::strerror(errno);
    }
    return "";
}

void HideSecretsInLog(const Invocation& run) {
    HideInLog(run.config.clientSecret);
    HideInLog(run.config.apiKey);
    for (const char* name : {kClientCodeFileName, kAccessTokenFileName, kRefreshTokenFileName})
        HideInLog(firstLine(fileText(run.settings + "/" + name)));
}

StartedHandler StartHandler(const Invocation& run, LocalNames names, const std::string& requester,
                            std::string& reason) {
    StartedHandler started;
    started.requesters = chooseRequesters(run, requester);
    // The level is looked at once, here, so the log threshold must be set before this call.
    if (LogEnabled(LogLevel::Debug))
        SetLogSink([](const char* line) { LogDebug("dos: %s", PacketLogLine(line).c_str()); });
    // The factory holds its own copy of the configuration and so does not depend on how long run
    // lives.
    SetBackendFactory(
        [config = run.config] { return std::make_unique<cGoogleDriveHandler>(config); });
    SetPollInterval(run.config.pollInterval);
    SetLocalNames(std::move(names));

    // Whether a token is held decides which host the notice below names: the API host with one,
    // the accounts host without.
    SignInContext signIn{run.config.apiHost, run.config.accountsHost,
                         present(run.settings + "/" + kAccessTokenFileName) ||
                             present(run.settings + "/" + kRefreshTokenFileName),
                         run.loginCommand, run.settings};
    std::string error;
    {
        SlowStartNotice notice(
            "connecting to " + (signIn.tokensHeld ? signIn.apiHost : signIn.accountsHost) + " ...",
            std::chrono::seconds(1));
        started.device = DosDevice::Mount(error);
    }
    if (started.device) return started;
    reason = SignInFailureReason(started.requesters->messages(), signIn);
    if (reason.empty()) {
        std::string request = LastFailedRequest();
        reason = request.empty() ? "the sign-in or the account query failed"
                                 : "the account query failed (" + request + ")";
    }
    return started;
}
