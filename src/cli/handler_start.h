#pragma once
// The start of the handler against the drive, shared by `cirrusvol mount` and
// `cirrusvol dos`: the settings checks, the requesters, the back-end, the
// sign-in and the volume, with a plain reason when it does not come up.
#include "cli/invocation.h"
#include "cli/startup_report.h"
#include "dos/dos_client.h"
#include "handler/handler_state.h"

#include <memory>
#include <string>

// What in the settings folder or the configuration stops a start, in plain
// words; "" when nothing does. Reads files only.
std::string SettingsProblem(const Invocation& run);

// Hides the configuration's secrets and the sign-in files' tokens in the log.
void HideSecretsInLog(const Invocation& run);

struct StartedHandler {
    std::unique_ptr<DosDevice> device; // null when the start failed
    std::shared_ptr<StartupRequesters> requesters;
};

// Starts the handler process with names as the volume shows them and waits
// until the volume serves packets (a slow start says so on standard error after
// a second). requester is "tty", "auto" or "" (auto). On failure the device is
// null and reason says why, without a prefix. Call once per process, from the
// thread that will send the packets.
StartedHandler StartHandler(const Invocation& run, LocalNames names, const std::string& requester,
                            std::string& reason);
