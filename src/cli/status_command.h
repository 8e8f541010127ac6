#pragma once
// `cirrusvol status [MOUNTPOINT]` and `cirrusvol sync [MOUNTPOINT]`: find the
// mount, ask its status channel (cli/status_channel.h), print the answer.
#include "cli/status_channel.h"

#include <string>
#include <vector>

// Where the command looks: the mount table, the user, the channel folders.
struct StatusLookup {
    std::string mountInfo; // the text of /proc/self/mountinfo
    unsigned uid = 0;
    std::vector<std::string> folders; // StatusFolders(uid)
};

// The mount a command means: the one of the user's cirrusvol mounts that
// holds path (the deepest), or with path empty the only one. "" with the
// reason in error (none, several: each named, or path in none of them).
std::string ChooseMount(const StatusLookup& lookup, const std::string& path, std::string& error);

// Sends request ("status" or "sync") to the mount path names; the answer to
// print and the exit status (1 with the reason when there is no such mount or
// it cannot be reached).
StatusAnswer AskMount(const StatusLookup& lookup, const std::string& request,
                      const std::string& path);

// The command: prints the answer (standard output for status 0, else
// standard error) and returns the exit status.
int RunStatusCommand(const std::string& request, const std::string& path);
