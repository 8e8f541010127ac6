#pragma once
// The command line of cirrusvol: the commands, their options, the "-o" mount
// options (also as mount(8) hands them to a mount helper), and the help, which
// is built from the same tables.
#include "base/log.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class Command { Mount, Login, Dos, Status, Sync, Help, Version };

struct CommandLine {
    Command command = Command::Help;
    std::optional<Command> helpTopic; // the command whose help is asked for
    std::string mountPoint;           // of mount; of status and sync when named ("" when not)
    bool helperForm = false;          // run as a mount helper: SOURCE MOUNTPOINT -o OPTIONS
    std::string settings;             // empty: the default folder
    std::string config;               // empty: SETTINGS/cirrusvol.conf
    std::string logFile;              // empty: the default for the command
    std::optional<LogLevel> logLevel;
    std::string requester; // empty, "tty" or "auto"
    bool foreground = false;
    bool nonempty = false;
    bool readOnly = false;
    bool hideTrash = false;               // the drive's trash is not reachable as .Trash
    std::vector<std::string> fuseOptions; // for libfuse, e.g. "allow_other", "uid=1000"
    std::vector<std::pair<std::string, std::string>> configValues; // -o KEY=VALUE, in order
    bool noBrowser = false;
    int timeoutSeconds = 300;
};

// Reads the arguments after the program's name. Options and "-o" lists may
// stand anywhere. Returns false with the reason in error for a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The program's help (no topic) or a command's. Every option is one line.
std::string HelpText(std::optional<Command> topic);
// "mount", "login", "dos", "status", "sync", "help", "version".
const char* CommandName(Command command);

// Splits a "-o" list at its commas; "\," stands for a comma in a value and "\\"
// for a backslash.
std::vector<std::string> SplitMountOptions(const std::string& text);
