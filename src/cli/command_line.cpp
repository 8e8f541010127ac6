/*
 * Turns the argument words into a CommandLine and writes the help texts, both from the same option
 * tables, so that an option added to a table is parsed and explained alike. ParseCommandLine has
 * scan sort the words by kind, chooseCommand settle the command, and only then applies the
 * options, because whether an option is allowed depends on the command. The -o lists come after
 * the long options, and the configuration values they gathered are checked last. The first error
 * ends the parse and leaves the caller's result untouched.
 */
#include "cli/command_line.h"

#include "cli/config_keys.h"
#include "cli/dos_calls.h"

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <span>

namespace {

// One bit per command, so that the commands field of a row can name several. Commands without a
// bit take no option of the table (commandBit).
enum : unsigned { kMount = 1, kLogin = 2, kDos = 4 };

using Apply = bool (*)(CommandLine& o, const std::string& value, std::string& error);

// An option of the commands; mountOption names its "-o" form.
struct OptionRow {
    const char* longName;
    const char* shortName; // or null
    // Null for an option without a -o form: applyMountOption passes over the row and settingsRows
    // does not list it.
    const char* mountOption;
    // Also decides the parsing: with a name here scan takes a value, from after '=' or from the
    // next word; without one it refuses a value.
    const char* valueName; // null for a flag
    unsigned commands;
    const char* help;
    const char* defaultText; // null: nothing to show
    // Stores the value (empty for a flag) in the CommandLine. False ends the parse, so a row that
    // can fail must set the error text first.
    Apply apply;
};

// Six digits at most keep atoi within the range of int: 999999 is the largest number taken. Signs,
// spaces and an empty text are refused, and so is 0, though out is then already set to 0.
bool positiveNumber(const std::string& text, int& out) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::atoi(text.c_str());
    return out > 0;
}

// The order of the rows is their order in the help. The flags that return an assignment rely on
// its value being true, which reports success.
const OptionRow kOptions[] = {
    {"--foreground", "-f", "foreground", nullptr, kMount,
     "serve the mount from this process until Ctrl-C, SIGTERM or fusermount3 -u",
     "run in the background once mounted",
     [](CommandLine& o, const std::string&, std::string&) { return o.foreground = true; }},
    {"--settings", nullptr, "settings", "DIR", kMount | kLogin | kDos,
     "the settings folder: configuration, sign-in files, code page, log",
     "$CIRRUSVOL_SETTINGS, else ~/.config/cirrusvol",
     [](CommandLine& o, const std::string& v, std::string&) {
         o.settings = v;
         return true;
     }},
    {"--config", nullptr, "config", "FILE", kMount | kLogin | kDos, "the configuration file",
     "SETTINGS/cirrusvol.conf",
     [](CommandLine& o, const std::string& v, std::string&) {
         o.config = v;
         return true;
     }},
    {"--log", nullptr, "log", "FILE", kMount | kDos, "append the log to FILE",
     "SETTINGS/cirrusvol.log in the background, else standard error",
     [](CommandLine& o, const std::string& v, std::string&) {
         o.logFile = v;
         return true;
     }},
    {"--log-level", nullptr, "log_level", "LEVEL", kMount | kLogin | kDos,
     "error, warning, info, or debug (adds every HTTP request and file system request)", "info",
     [](CommandLine& o, const std::string& v, std::string& error) {
         // An unknown name leaves the level empty, and that emptiness is what fails the option.
         o.logLevel = ParseLogLevel(v);
         if (!o.logLevel) error = "the log level is error, warning, info or debug, not '" + v + "'";
         return o.logLevel.has_value();
     }},
    {"--verbose", "-v", "verbose", nullptr, kMount | kLogin | kDos,
     "the same as --log-level debug; a mount in the foreground also shows its running transfers",
     nullptr,
     [](CommandLine& o, const std::string&, std::string&) {
         // Writes the same field as --log-level, so the later of the two counts: "-v --log-level
         // error" logs errors only.
         o.logLevel = LogLevel::Debug;
         return true;
     }},
    {"--requester", nullptr, "requester", "tty|auto", kMount,
     "how questions such as a document's export format are answered: on the terminal, or "
     "by export_preferences",
     "tty in the foreground on a terminal, else auto",
     [](CommandLine& o, const std::string& v, std::string& error) {
         // Stored before it is checked; a refused value does not get out, as ParseCommandLine then
         // drops the whole CommandLine.
         o.requester = v;
         if (v != "tty" && v != "auto") error = "the requester is tty or auto, not '" + v + "'";
         return v == "tty" || v == "auto";
     }},
    {"--no-browser", nullptr, nullptr, nullptr, kLogin,
     "only print the consent page's address; do not start a browser",
     "start one when a desktop session is found",
     [](CommandLine& o, const std::string&, std::string&) { return o.noBrowser = true; }},
    {"--timeout", nullptr, nullptr, "SECONDS", kLogin,
     "how long to wait for the browser or a pasted answer", "300",
     [](CommandLine& o, const std::string& v, std::string& error) {
         if (positiveNumber(v, o.timeoutSeconds)) return true;
         error = "--timeout takes a number of seconds, not '" + v + "'";
         return false;
     }},
};

// Turns a user or group into the decimal id that the uid= and gid= options carry. Digits are taken
// as they stand without a lookup, so an id without an account entry works, and an account whose
// name is all digits is not looked up by that name.
bool idOf(const std::string& value, bool user, std::string& out, std::string& error) {
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out = value;
        return true;
    }
    if (user) {
        // The entry belongs to the C library and a later lookup may overwrite it, so the id is
        // copied out as text at once. The same holds for the group below.
        if (const passwd* pw = getpwnam(value.c_str())) {
            out = std::to_string(pw->pw_uid);
            return true;
        }
    } else if (const group* gr = getgrnam(value.c_str())) {
        out = std::to_string(gr->gr_gid);
        return true;
    }
    error = std::string("no ") + (user ? "user" : "group") + " named '" + value + "'";
    return false;
}

// A mount option that only mounting takes.
struct MountOptionRow {
    const char* name;
    const char* valueName; // null for a flag
    const char* help;
    const char* defaultText;
    Apply apply;
};

// Searched before the options shared with the command line. Some rows only set a field
// (hide_trash, nonempty), others add a text to fuseOptions, and ro and rw do both, so their two
// effects must stay in step.
const MountOptionRow kMountOptions[] = {
    {"ro", nullptr, "read-only: every change is refused with \"Read-only file system\"", nullptr,
     [](CommandLine& o, const std::string&, std::string&) {
         o.readOnly = true;
         o.fuseOptions.push_back("ro");
         return true;
     }},
    {"rw", nullptr, "read-write (the default)", nullptr,
     [](CommandLine& o, const std::string&, std::string&) {
         // Undoes an earlier ro in the field, but the list keeps both words in the order given:
         // "ro,rw" ends with readOnly false and fuseOptions holding ro, then rw.
         o.readOnly = false;
         o.fuseOptions.push_back("rw");
         return true;
     }},
    {"hide_trash", nullptr, "the drive's trash is not reachable as the folder .Trash of the root",
     "reachable, not listed",
     [](CommandLine& o, const std::string&, std::string&) { return o.hideTrash = true; }},
    {"allow_other", nullptr,
     "other users may use the mount (for users other than root: user_allow_other in "
     "/etc/fuse.conf)",
     "only the user who mounts",
     [](CommandLine& o, const std::string&, std::string&) {
         o.fuseOptions.push_back("allow_other");
         return true;
     }},
    {"uid", "USER", "owner shown for every file and folder (a name or a number)",
     "the user who mounts",
     [](CommandLine& o, const std::string& v, std::string& error) {
         std::string id;
         if (!idOf(v, true, id, error)) return false;
         o.fuseOptions.push_back("uid=" + id);
         return true;
     }},
    {"gid", "GROUP", "group shown for every file and folder (a name or a number)",
     "the group of the user who mounts",
     [](CommandLine& o, const std::string& v, std::string& error) {
         std::string id;
         if (!idOf(v, false, id, error)) return false;
         o.fuseOptions.push_back("gid=" + id);
         return true;
     }},
    {"umask", "MODE", "octal permission bits taken from every file and folder, e.g. 027",
     "folders 755, files 644",
     [](CommandLine& o, const std::string& v, std::string& error) {
         // One to four digits from 0 to 7: "027" passes, while "089" and "0x1b" do not. The text
         // goes on as typed, without being turned into a number.
         bool octal = !v.empty() && v.size() <= 4 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '7'; });
         if (!octal) {
             error = "umask takes octal digits such as 022, not '" + v + "'";
             return false;
         }
         o.fuseOptions.push_back("umask=" + v);
         return true;
     }},
    {"nonempty", nullptr, "mount over a folder that is not empty (its files stay hidden meanwhile)",
     "refused", [](CommandLine& o, const std::string&, std::string&) { return o.nonempty = true; }},
    {"auto_unmount", nullptr, "unmount when the mount's process ends, even when it is killed",
     nullptr,
     [](CommandLine& o, const std::string&, std::string&) {
         o.fuseOptions.push_back("auto_unmount");
         return true;
     }},
};

// Taken by the kernel as they stand.
const char* const kKernelOptions[] = {"nosuid",  "suid",  "nodev", "dev",   "noexec", "exec",
                                      "noatime", "atime", "sync",  "async", "dirsync"};
// Accepted for /etc/fstab and mount(8), and ignored.
const char* const kIgnoredOptions[] = {"defaults",   "relatime", "strictatime", "diratime",
                                       "nodiratime", "lazytime", "nolazytime",  "auto",
                                       "noauto",     "user",     "users",       "nouser",
                                       "owner",      "group",    "nofail",      "_netdev"};

// Gives 0 for the commands that have no options of their own (status, sync, help, version), so
// that the test against a row's commands fails for every row.
unsigned commandBit(Command c) {
    if (c == Command::Mount) return kMount;
    if (c == Command::Dos) return kDos;
    return c == Command::Login ? unsigned{kLogin} : 0u;
}

// Applies one item of a -o list. The first group that knows the name decides: mount options,
// options shared with the command line, configuration keys, kernel words, ignored words. What none
// of them knows is an error. A new name must also be known to namesMountOption.
bool applyMountOption(CommandLine& o, const std::string& item, std::string& error) {
    // Only the first '=' splits, so a value may hold more of them: "export_formats=document=odt"
    // gives the name export_formats and the value document=odt. Without '=' the whole item is the
    // name.
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Tells "uid=" (a value, though empty) from "uid" (none), which look the same in value.
    bool hasValue = eq != std::string::npos;
    const char* command = CommandName(o.command);
    // Sets the message and returns false, so that a caller can return its result directly: "-o uid
    // needs a value: uid=USER" or "-o ro takes no value".
    auto wrongValue = [&](const char* valueName) {
        error = valueName != nullptr ? "-o " + name + " needs a value: " + name + "=" + valueName
                                     : "-o " + name + " takes no value";
        return false;
    };
    for (const MountOptionRow& row : kMountOptions) {
        if (name != row.name) continue;
        // Checked after the name matched, so that login with "-o ro" hears that the option does
        // not apply, not that it is unknown.
        if (o.command != Command::Mount) {
            error = "-o " + name + " does not apply to " + command;
            return false;
        }
        if (hasValue != (row.valueName != nullptr)) return wrongValue(row.valueName);
        return row.apply(o, value, error);
    }
    for (const OptionRow& row : kOptions) {
        if (row.mountOption == nullptr || name != row.mountOption) continue;
        if ((row.commands & commandBit(o.command)) == 0) {
            error = "-o " + name + " does not apply to " + command;
            return false;
        }
        if (hasValue != (row.valueName != nullptr)) return wrongValue(row.valueName);
        return row.apply(o, value, error);
    }
    // Keys are taken whatever the command is. The value is only stored here, not checked, since
    // later items of the list may still be joined to it; checkConfigValues judges it when it is
    // complete.
    if (const ConfigKeyRow* key = FindConfigKey(name)) {
        if (!hasValue) return wrongValue("VALUE");
        o.configValues.emplace_back(key->key, value);
        return true;
    }
    for (const char* kernel : kKernelOptions) {
        // The whole item is compared, not the name, so "nosuid=1" does not match and ends as
        // unknown.
        if (item != kernel) continue;
        // For other commands a kernel word has no use; it is not among the ignored words either,
        // so it ends as an unknown option.
        if (o.command != Command::Mount) break;
        o.fuseOptions.push_back(item);
        return true;
    }
    for (const char* ignored : kIgnoredOptions)
        if (item == ignored) return true;
    // rfind from position 0 tests the start of the item only: "x-systemd.automount" passes, "ax-b"
    // does not.
    if (item.rfind("x-", 0) == 0 || item.rfind("comment=", 0) == 0) return true;
    // Stray commas do no harm: "ro," splits into "ro" and an empty item.
    if (item.empty()) return true;
    error = "unknown -o option '" + item + "' for " + command;
    return false;
}

// True when item is one of the -o options above (valid or not), a
// configuration key, or an item that is accepted and ignored.
bool namesMountOption(const std::string& item) {
    // Has to know the same names as applyMountOption. A name missing here would, right after a
    // list-valued key, be swallowed into that key's value instead of being applied. The empty item
    // counts as a name, so a doubled comma ends such a value.
    std::string name = item.substr(0, item.find('='));
    for (const MountOptionRow& row : kMountOptions)
        if (name == row.name) return true;
    for (const OptionRow& row : kOptions)
        if (row.mountOption != nullptr && name == row.mountOption) return true;
    if (FindConfigKey(name) != nullptr) return true;
    for (const char* kernel : kKernelOptions)
        if (item == kernel) return true;
    for (const char* ignored : kIgnoredOptions)
        if (item == ignored) return true;
    return item.empty() || item.rfind("x-", 0) == 0 || item.rfind("comment=", 0) == 0;
}

// Matches whole names only: there are no abbreviations, and "-fv" is not taken apart into -f and
// -v. The result points into the static table, so Scanned can keep it.
const OptionRow* findOption(const std::string& name) {
    for (const OptionRow& row : kOptions)
        if (name == row.longName || (row.shortName != nullptr && name == row.shortName))
            return &row;
    return nullptr;
}

// A value of -o KEY=VALUE that the key cannot take is a wrong command line like
// an unknown option, found before anything starts.
bool checkConfigValues(const std::vector<std::pair<std::string, std::string>>& values,
                       std::string& error) {
    // Takes the values in the order given and serves only for the checks; neither it nor the
    // settings read from it reach the caller.
    InstallationConfig scratch;
    for (const auto& [key, value] : values) {
        std::string wrong;
        // The lookup is used without a null test because each key was stored by applyMountOption
        // from a row that it had found.
        if (!SetConfigValue(scratch, *FindConfigKey(key), value, wrong)) {
            error = "-o " + wrong;
            return false;
        }
    }
    UploadSettings uploads;
    int64_t exportMaxSize = 0;
    std::string wrong;
    int64_t cap = 0;
    bool keepConflicts = true;
    // These read the finished set of values rather than one value at a time. The chain stops at
    // the first failure, so wrong holds the reason of that one.
    if (!ReadUploadSettings(scratch, uploads, wrong) || !ReadCacheCap(scratch, cap, wrong) ||
        !ReadExportMaxSize(scratch, exportMaxSize, wrong) ||
        !ReadConflictMode(scratch, keepConflicts, wrong)) {
        error = "-o " + wrong;
        return false;
    }
    return true;
}

// Compares with the names CommandName gives, case included. A new command has to be added to this
// list too, or its word is taken as unknown.
std::optional<Command> commandNamed(const std::string& name) {
    for (Command c : {Command::Mount, Command::Login, Command::Dos, Command::Status, Command::Sync,
                      Command::Help, Command::Version})
        if (name == CommandName(c)) return c;
    return std::nullopt;
}

// The words sorted by kind, before the command is known. Order is kept within each kind, but not
// between options and mountOptions.
struct Scanned {
    std::vector<std::pair<const OptionRow*, std::string>> options;
    std::vector<std::string> mountOptions, positionals;
    bool help = false, version = false;
};

// Finds only errors of form: an unknown option, a missing value, a value too many. Options may
// stand before or after the command. An error here counts even when --help is given as well,
// because the scan has to succeed before help is considered.
bool scan(const std::vector<std::string>& args, Scanned& s, std::string& error) {
    bool onlyPositionals = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty word and a lone "-" count as positionals. After "--" every word does, which is
        // how a mount point that begins with '-' can be given.
        if (onlyPositionals || a.size() < 2 || a[0] != '-') {
            s.positionals.push_back(a);
        } else if (a == "--") {
            onlyPositionals = true;
        } else if (a == "-h" || a == "--help") {
            s.help = true;
        } else if (a == "-V" || a == "--version") {
            s.version = true;
        } else if (a.rfind("-o", 0) == 0) {
            if (a.size() == 2 && i + 1 >= args.size()) {
                error = "-o needs a list of options";
                return false;
            }
            // Takes both "-oro,nosuid" and "-o ro,nosuid". In the second form the index moves on,
            // so that the list is not read again as a word of its own.
            s.mountOptions.push_back(a.size() > 2 ? a.substr(2) : args[++i]);
        } else {
            // Only long options are split at '=': "--log=FILE" becomes --log and FILE, while
            // "-f=1" is looked up whole and is unknown.
            size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
            std::string name = a.substr(0, eq);
            const OptionRow* row = findOption(name);
            if (row == nullptr) {
                error = "unknown option " + name;
                return false;
            }
            std::string value;
            if (row->valueName == nullptr && eq != std::string::npos) {
                error = name + " takes no value";
                return false;
            }
            if (row->valueName != nullptr) {
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    // The next word is taken as the value whatever it looks like, even when it
                    // begins with '-'.
                    value = args[++i];
                } else {
                    error = name + " needs a value: " + name + " " + row->valueName;
                    return false;
                }
            }
            // Kept for later instead of applied: the command that decides whether the row may be
            // used can still follow.
            s.options.emplace_back(row, value);
        }
    }
    return true;
}

// Chooses the command from the words that are not options.
bool chooseCommand(const Scanned& s, CommandLine& o, std::string& error) {
    const std::vector<std::string>& p = s.positionals;
    if (p.empty()) {
        if (!s.help && !s.version) {
            error = "no command given";
            return false;
        }
        // With both --help and --version, help wins; the end of this function keeps the same rule
        // when a command is named.
        o.command = s.version && !s.help ? Command::Version : Command::Help;
        return true;
    }
    std::optional<Command> named = commandNamed(p[0]);
    // The helper form needs exactly two words and at least one -o, so a mistyped command such as
    // "mont /mnt" is reported instead of mounted. A SOURCE spelled like a command is taken as that
    // command.
    if (!named) {
        // mount(8) runs a helper as SOURCE MOUNTPOINT -o OPTIONS.
        if (p.size() != 2 || s.mountOptions.empty()) {
            error = "unknown command '" + p[0] + "'";
            return false;
        }
        o.command = Command::Mount;
        o.helperForm = true;
        o.mountPoint = p[1];
    } else {
        o.command = *named;
        bool takesMount =
            *named == Command::Mount || *named == Command::Status || *named == Command::Sync;
        // The number of words allowed, the command included. Help gets its own count here, so the
        // fixed limit of two below is what bounds it.
        size_t wanted = takesMount ? 2 : *named == Command::Help ? p.size() : 1;
        if (*named == Command::Mount && p.size() < 2) {
            // "mount --help" needs no mount point, so the missing word is an error only without
            // --help.
            if (!s.help) {
                error = "mount needs a MOUNTPOINT";
                return false;
            }
        } else if (p.size() > wanted || p.size() > 2) {
            // Names the first word too many. For "login a" wanted is 1 and p[1] is "a"; for "help
            // a b" wanted is 3, and the minimum brings the index back to 2, the "b".
            error = std::string(CommandName(*named)) + ": unexpected argument '" +
                    p[std::min(wanted, p.size() - 1)] + "'";
            return false;
        }
        if (takesMount && p.size() == 2) o.mountPoint = p[1];
        if (*named == Command::Help && p.size() == 2) {
            o.helpTopic = commandNamed(p[1]);
            if (!o.helpTopic) {
                error = "no help for '" + p[1] +
                        "': the commands are mount, login, dos, status, sync, help, version";
                return false;
            }
        }
    }
    // Turns "mount --help" into help on mount. It comes after the checks above, so surplus words
    // are still an error. The help command itself is left alone and keeps its topic.
    if (s.help && o.command != Command::Help) {
        o.helpTopic = o.command;
        o.command = Command::Help;
    } else if (s.version && o.command != Command::Help) {
        o.command = Command::Version;
    }
    return true;
}
} // namespace

// The one source of the command words: the parser compares with them and the error messages print
// them.
const char* CommandName(Command command) {
    switch (command) {
    case Command::Mount:
        return "mount";
    case Command::Login:
        return "login";
    case Command::Dos:
        return "dos";
    case Command::Status:
        return "status";
    case Command::Sync:
        return "sync";
    case Command::Help:
        return "help";
    case Command::Version:
        return "version";
    }
    return "";
}

// Splits at commas, where a backslash takes the next character as it is: "a\,b,c" gives "a,b" and
// "c". A backslash at the very end stays. There is at least one item, so an empty text gives one
// empty item.
std::vector<std::string> SplitMountOptions(const std::string& text) {
    std::vector<std::string> items(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            items.back() += text[++i];
        else if (text[i] == ',')
            items.emplace_back();
        else
            items.back() += text[i];
    }
    return items;
}

// Works on a local CommandLine and copies it to out only on success; on false, error holds the
// reason.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    CommandLine o;
    Scanned s;
    if (!scan(args, s, error) || !chooseCommand(s, o, error)) return false;
    // Help and version return before any option is applied, so "login --timeout x --help" shows
    // the help instead of refusing the x.
    if (o.command == Command::Help || o.command == Command::Version) {
        out = o;
        return true;
    }
    unsigned bit = commandBit(o.command);
    // Applied in the order given, so a repeated option keeps its last value.
    for (const auto& [row, value] : s.options) {
        if ((row->commands & bit) == 0) {
            error = std::string(row->longName) + " does not apply to " + CommandName(o.command);
            return false;
        }
        if (!row->apply(o, value, error)) return false;
    }
    // The lists follow all long options wherever they stood: "-o log_level=info --verbose" ends at
    // level info. The open value below is forgotten at the end of each list, so a second -o does
    // not continue it.
    for (const std::string& list : s.mountOptions) {
        // The commas of a list-valued key split its value into items of their
        // own (export_formats=document=odt,spreadsheet=ods): each item right
        // after it that names no option goes back into that value.
        std::string* openList = nullptr;
        for (const std::string& item : SplitMountOptions(list)) {
            // In "export_formats=document=odt,spreadsheet=ods,ro" the second item names no option
            // and is joined to the value with its comma; "ro" names one, is applied and closes the
            // value.
            if (openList != nullptr && !namesMountOption(item)) {
                *openList += "," + item;
                continue;
            }
            // The count before the call shows whether the item added a configuration value. Only
            // then is the last entry the one just added, and only then may back() be asked.
            size_t values = o.configValues.size();
            if (!applyMountOption(o, item, error)) return false;
            bool listKey = o.configValues.size() > values &&
                           FindConfigKey(o.configValues.back().first)->list != nullptr;
            // Points into the vector, so it holds only until the next value is added. Values are
            // added only in applyMountOption, and after each such call the pointer is set anew.
            openList = listKey ? &o.configValues.back().second : nullptr;
        }
    }
    // Has to wait for all lists, because a list value is complete only once its split items have
    // been joined again.
    if (!checkConfigValues(o.configValues, error)) return false;
    out = o;
    return true;
}

// --- help ---

namespace {

// Writes one help line with the explanation starting at column width, or two spaces after left
// when left is too long. "-h, --help" makes 12 characters with its indent and is filled up to 30.
void row(std::string& out, const std::string& left, const std::string& help,
         const char* defaultText = nullptr, size_t width = 30) {
    std::string line = "  " + left;
    line.resize(std::max<size_t>(line.size() + 2, width), ' ');
    line += help;
    if (defaultText != nullptr) line += std::string(" [default: ") + defaultText + "]";
    out += line + "\n";
}

void optionRows(std::string& out, unsigned bit) {
    // Written by hand because scan handles --help itself and the table has no row for it.
    row(out, "-h, --help", "show this help");
    for (const OptionRow& r : kOptions) {
        if ((r.commands & bit) == 0) continue;
        std::string left = r.shortName != nullptr ? std::string(r.shortName) + ", " : "";
        left += r.longName;
        if (r.valueName != nullptr) left += std::string(" ") + r.valueName;
        row(out, left, r.help, r.defaultText);
    }
}

// Lists the -o forms of the table's options and refers to the long option for the explanation,
// which optionRows has already printed.
void settingsRows(std::string& out, unsigned bit) {
    for (const OptionRow& r : kOptions) {
        if ((r.commands & bit) == 0 || r.mountOption == nullptr) continue;
        std::string left = r.mountOption;
        if (r.valueName != nullptr) left += std::string("=") + r.valueName;
        row(out, left, std::string("the same as ") + r.longName);
    }
}

void configKeyRows(std::string& out) {
    out += "\nConfiguration keys (\"key = value\" lines in the configuration file, the "
           "environment, or -o key=VALUE):\n";
    // Taken from the table of keys, so a key added there shows up in the help by itself. Notes are
    // appended in a fixed order: "; required", then "; $" with the environment variable.
    for (const ConfigKeyRow& key : ConfigKeyRows()) {
        std::string help = key.help;
        if (key.required) help += "; required";
        if (key.environment != nullptr) help += std::string("; $") + key.environment;
        row(out, key.key + std::string("=VALUE"), help);
    }
}

// The usage lines use width 42, which just fits the longest one: "cirrusvol SOURCE MOUNTPOINT -o
// OPTIONS" has 38 characters, plus the indent of two and the gap of two. A longer form needs a
// larger width on all these rows to stay aligned.
std::string mainHelp() {
    std::string out = "cirrusvol: a Google Drive as a folder of this computer (FUSE)\n"
                      "\n"
                      "Usage:\n";
    row(out, "cirrusvol login [OPTIONS]", "sign in with the browser (once)", nullptr, 42);
    row(out, "cirrusvol mount MOUNTPOINT [OPTIONS]", "mount the drive on an empty folder", nullptr,
        42);
    row(out, "cirrusvol dos [OPTIONS]",
        "a DOS console: AmigaDOS calls from standard input, one per line", nullptr, 42);
    row(out, "cirrusvol status [MOUNTPOINT]",
        "the mount's uploads, cache folder, server and last poll", nullptr, 42);
    row(out, "cirrusvol sync [MOUNTPOINT]",
        "wait until every queued upload is done (1: some failed)", nullptr, 42);
    row(out, "cirrusvol help [COMMAND]", "this help, or a command's", nullptr, 42);
    row(out, "cirrusvol version", "the versions of cirrusvol and its libraries", nullptr, 42);
    row(out, "cirrusvol SOURCE MOUNTPOINT -o OPTIONS",
        "mount, as mount(8) and /etc/fstab run it (SOURCE is ignored)", nullptr, 42);
    out += "\nOptions of every command:\n";
    row(out, "-h, --help", "show the help of the command");
    row(out, "-V, --version", "show the versions");
    out += "\n"
           "First use:\n"
           "  cirrusvol login                     sign in; the browser comes back to cirrusvol\n"
           "  mkdir -p ~/GoogleDrive && cirrusvol mount ~/GoogleDrive\n"
           "  fusermount3 -u ~/GoogleDrive        unmount\n"
           "\n"
           "A line of /etc/fstab (mounted by root at start-up through mount.fuse3):\n"
           "  cirrusvol /srv/drive fuse.cirrusvol "
           "settings=/etc/cirrusvol,allow_other,uid=alice,gid=alice,_netdev 0 0\n"
           "\n"
           "A systemd user service (mounts ~/GoogleDrive while you are logged in):\n"
           "  systemctl --user enable --now cirrusvol\n"
           "  journalctl --user -u cirrusvol        the log of the service\n"
           "\n"
           "Files in the settings folder (~/.config/cirrusvol unless --settings says else):\n"
           "  cirrusvol.conf                      the configuration: \"key = value\" lines\n"
           "  cirrusvol.log                       the log of a mount in the background\n"
           "  google_drive_client_code, google_drive_access_token, google_drive_refresh_token\n"
           "                                      the sign-in: keep them private\n"
           "\n"
           "Exit status: 0 done, 1 failed (the reason is printed), 2 wrong usage.\n";
    return out;
}

std::string mountHelp() {
    std::string out =
        "Usage: cirrusvol mount MOUNTPOINT [OPTIONS]\n"
        "       cirrusvol SOURCE MOUNTPOINT -o OPTIONS\n"
        "\n"
        "Mounts the drive on MOUNTPOINT, an empty folder you may write to, and returns once the "
        "drive is usable.\n"
        "The mount then runs in the background until `fusermount3 -u MOUNTPOINT`. Sign in first "
        "with `cirrusvol login`.\n"
        "\n"
        "Options:\n";
    row(out, "-o OPTION[,OPTION...]", "mount options and settings, listed below");
    optionRows(out, kMount);
    out += "\nMount options (-o):\n";
    // Rows of the mount-only table are printed in full here, since no long option explains them;
    // settingsRows below adds the shared ones.
    for (const MountOptionRow& r : kMountOptions) {
        std::string left = r.name;
        if (r.valueName != nullptr) left += std::string("=") + r.valueName;
        row(out, left, r.help, r.defaultText);
    }
    std::string kernel, ignored;
    // A comma goes before each word but the first. The joined names are longer than the column, so
    // row puts the explanation two spaces after them.
    for (const char* k : kKernelOptions) kernel += std::string(kernel.empty() ? "" : ",") + k;
    for (const char* k : kIgnoredOptions) ignored += std::string(ignored.empty() ? "" : ",") + k;
    row(out, kernel, "passed to the kernel");
    row(out, ignored + ",x-*,comment=*", "accepted for /etc/fstab and ignored");
    settingsRows(out, kMount);
    configKeyRows(out);
    return out;
}

std::string loginHelp() {
    std::string out =
        "Usage: cirrusvol login [OPTIONS]\n"
        "\n"
        "Signs in: prints the consent page's address (and opens it when there is a desktop), "
        "waits for the browser\n"
        "to come back to cirrusvol on http://127.0.0.1, exchanges the code for tokens at once "
        "and stores them in\n"
        "the settings folder. Without a browser on this machine, open the address elsewhere and "
        "paste here the\n"
        "address the browser ends on (http://127.0.0.1:...), or the code the page shows.\n"
        "\n"
        "Options:\n";
    row(out, "-o OPTION[,OPTION...]", "settings, listed below");
    optionRows(out, kLogin);
    out += "\nSettings (-o):\n";
    // Leaves out the mount-only options, which applyMountOption refuses for login.
    settingsRows(out, kLogin);
    configKeyRows(out);
    return out;
}
std::string dosHelp() {
    std::string out =
        "Usage: cirrusvol dos [OPTIONS] < CALLS\n"
        "\n"
        "Starts the handler against the drive (no mount) and runs the AmigaDOS calls read "
        "from standard input,\n"
        "one per line, as an AmigaOS program makes them; prints one line per call on standard "
        "output:\n"
        "FUNCTION -> RESULT IOERR [details]. Names are in the code page the volume shows; a "
        "NAME or TEXT in double\n"
        "quotes takes C escapes (\\xF1). A lock is L1, L2... (0: the root), an open file F1, "
        "F2..., as the calls\n"
        "that made them printed. Sign in first with `cirrusvol login`.\n"
        "\n"
        "Calls:\n";
    // The calls come from the console's own list, so the help follows it without a change here.
    for (const char* call : DosConsoleCalls()) out += std::string("  ") + call + "\n";
    out += "\nOptions:\n";
    row(out, "-o KEY=VALUE[,KEY=VALUE...]", "configuration keys (see `cirrusvol help mount`)");
    optionRows(out, kDos);
    return out;
}

// Serves status and sync, which differ in the first part and share the rest. Any command other
// than status gets the sync text, so HelpText must call it for these two only.
std::string statusHelp(Command command) {
    std::string out;
    if (command == Command::Status)
        out = "Usage: cirrusvol status [MOUNTPOINT]\n"
              "\n"
              "Shows what the mount holds now, without asking the drive: the uploads pending "
              "and running (name,\n"
              "bytes sent of the total, failed attempts, last error), the cache folder's use "
              "and cap, whether the\n"
              "drive's servers are online or offline and since when, and the last poll of the "
              "drive's changes.\n";
    else
        out = "Usage: cirrusvol sync [MOUNTPOINT]\n"
              "\n"
              "Starts every queued upload now and waits until each has ended its next attempt "
              "(as fsync waits for\n"
              "one file). Exit status 0 when every upload is done; 1 with the failed ones and "
              "their errors (they\n"
              "stay queued and are tried again).\n";
    out += "\n"
           "MOUNTPOINT (or any path in the mount) chooses the mount; without it, the one "
           "cirrusvol mount of yours.\n"
           "Only the user who mounted may ask (the mount's socket in /run/user/UID/cirrusvol "
           "or /tmp/cirrusvol-UID).\n"
           "\n"
           "Options:\n";
    // The only option row, as commandBit gives these commands no options from the table.
    row(out, "-h, --help", "show this help");
    return out;
}
} // namespace

// An empty topic is unequal to every command and so falls through to the main help, as does "help
// help".
std::string HelpText(std::optional<Command> topic) {
    if (topic == Command::Status || topic == Command::Sync) return statusHelp(*topic);
    if (topic == Command::Mount) return mountHelp();
    if (topic == Command::Login) return loginHelp();
    if (topic == Command::Dos) return dosHelp();
    if (topic == Command::Version)
        return "Usage: cirrusvol version\n\nShows the versions of cirrusvol and its libraries.\n";
    return mainHelp();
}
