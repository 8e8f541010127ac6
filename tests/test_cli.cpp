// The program's own parts: the command line and its help, the mount point
// checks, the plain reasons of failed starts, the answers of the consent page,
// the log, and the readiness report to systemd.
#include "backend/http_log.h"
#include "backend/transfer_progress.h"
#include "base/log.h"
#include "base/shown_text.h"
#include "base/terminal_foot.h"
#include "cli/command_line.h"
#include "cli/config_keys.h"
#include "cli/consent_page.h"
#include "cli/login.h"
#include "cli/loopback_listener.h"
#include "cli/mount_point.h"
#include "cli/packet_log.h"
#include "cli/pkce.h"
#include "cli/redirect_answer.h"
#include "cli/startup_report.h"
#include "cli/systemd_notify.h"
#include "cli/transfer_view.h"
#include "cli/version_text.h"
#include "support/loopback_socket.h"
#include "support/private_folder.h"
#include "support/spool_file.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// The whole file, byte for byte. A file that cannot be opened gives an empty string, so a missing
// log shows as a failed comparison.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Parses arguments that must be accepted. EXPECT is used because gtest's ASSERT macros need a
// function returning void; after a refusal the caller goes on with whatever the parser had filled
// in.
CommandLine parsed(const std::vector<std::string>& args) {
    CommandLine o;
    std::string error;
    EXPECT_TRUE(ParseCommandLine(args, o, error)) << error;
    return o;
}

// Options stand before and after the command word, and the two -o lists add up in the order given.
// "ro" has two effects: it sets readOnly and it also stays among the options for FUSE.
TEST(CommandLine, MountOptionsAndSettingsStandAnywhere) {
    CommandLine o = parsed({"-o", "allow_other", "mount", "-f", "m", "--settings", "/s", "-o",
                            "ro,uid=0,gid=0,umask=027", "--log-level=debug"});
    EXPECT_EQ(Command::Mount, o.command);
    EXPECT_EQ("m", o.mountPoint);
    EXPECT_FALSE(o.helperForm);
    EXPECT_TRUE(o.foreground);
    EXPECT_TRUE(o.readOnly);
    EXPECT_EQ("/s", o.settings);
    EXPECT_EQ(LogLevel::Debug, o.logLevel);
    EXPECT_EQ((std::vector<std::string>{"allow_other", "ro", "uid=0", "gid=0", "umask=027"}),
              o.fuseOptions);
}

TEST(CommandLine, MountHelperCallAsMountFuse3MakesIt) {
    // mount(8) -> mount.fuse3 -> "cirrusvol SOURCE MOUNTPOINT -o OPTIONS" with the fstab options.
    CommandLine o = parsed({"cirrusvol", "/srv/drive", "-o",
                            "rw,nosuid,nodev,settings=/etc/cirrusvol,log_level=warning,nonempty,"
                            "defaults,relatime,_netdev,x-systemd.automount,comment=x,uid=root"});
    EXPECT_EQ(Command::Mount, o.command);
    // No command word is given: two plain arguments together with -o are what make this a mount.
    // Without -o the first word would be taken for a command, as the row with "/a" and "/b" in
    // UsageErrorsNameTheProblem shows.
    EXPECT_TRUE(o.helperForm);
    EXPECT_EQ("/srv/drive", o.mountPoint);
    // settings, log_level and nonempty are the program's own, so they end up in fields of their
    // own and are absent from fuseOptions below.
    EXPECT_EQ("/etc/cirrusvol", o.settings);
    EXPECT_EQ(LogLevel::Warning, o.logLevel);
    EXPECT_TRUE(o.nonempty);
    EXPECT_FALSE(o.foreground);
    // What is left for FUSE: rw, nosuid and nodev unchanged, and uid=root with the name looked up
    // as 0. The words meant for mount or systemd (defaults, relatime, _netdev,
    // x-systemd.automount, comment=x) are accepted and dropped.
    EXPECT_EQ((std::vector<std::string>{"rw", "nosuid", "nodev", "uid=0"}), o.fuseOptions);
}

TEST(CommandLine, ConfigurationKeysAsMountOptions) {
    CommandLine o = parsed({"login", "-o", "api_host=http://h:1,export_preferences=txt\\,csv",
                            "--timeout", "5", "--no-browser"});
    EXPECT_EQ(Command::Login, o.command);
    // The C++ literal "txt\\,csv" is txt\,csv on the command line. The backslash keeps the comma
    // inside the value and is itself removed, so there are two pairs and not three.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"api_host", "http://h:1"},
                                                                {"export_preferences", "txt,csv"}}),
              o.configValues);
    EXPECT_EQ(5, o.timeoutSeconds);
    EXPECT_TRUE(o.noBrowser);
}

// A list-valued key takes the unescaped items after it that name no option, as
// mount(8) and fstab users write them; other keys and options end the list.
TEST(CommandLine, ListValuedKeysTakeTheCommaSeparatedItemsAfterThem) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    // In "export_preferences=txt,csv,ro" the items txt and csv name no option and join the value,
    // while ro does name one, so it ends the list and sets readOnly. An item with an equals sign
    // can join as well: other=pdf follows an escaped comma and a plain one in the last row and
    // lands in the same value.
    struct Case {
        const char* options;
        Values values;
        bool readOnly;
    } cases[] = {
        {"export_formats=document=odt,spreadsheet=ods",
         {{"export_formats", "document=odt,spreadsheet=ods"}},
         false},
        {"export_preferences=txt,csv,ro", {{"export_preferences", "txt,csv"}}, true},
        {"export_formats=other=pdf,export_preferences=txt,csv",
         {{"export_formats", "other=pdf"}, {"export_preferences", "txt,csv"}},
         false},
        {"export_formats=document=odt\\,drawing=png,other=pdf",
         {{"export_formats", "document=odt,drawing=png,other=pdf"}},
         false},
    };
    for (const Case& c : cases) {
        CommandLine o = parsed({"mount", "/m", "-o", c.options});
        EXPECT_EQ(c.values, o.configValues) << c.options;
        EXPECT_EQ(c.readOnly, o.readOnly) << c.options;
    }
}

// A request for help wins over what would otherwise be an error: "mount --help" lacks a mount
// point, and "-o ro" is refused for login when no help is asked for. The topic is the command
// named on either side of --help, or nullopt for the general help; a request for the version drops
// the topic.
TEST(CommandLine, HelpAndVersionInEveryForm) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::optional<Command> topic;
    } cases[] = {
        {{"--help"}, Command::Help, std::nullopt},
        {{"-h"}, Command::Help, std::nullopt},
        {{"help"}, Command::Help, std::nullopt},
        {{"help", "mount"}, Command::Help, Command::Mount},
        {{"mount", "--help"}, Command::Help, Command::Mount},
        {{"mount", "/m", "-h"}, Command::Help, Command::Mount},
        {{"--help", "login"}, Command::Help, Command::Login},
        {{"login", "--help", "-o", "ro"}, Command::Help, Command::Login},
        {{"--version"}, Command::Version, std::nullopt},
        {{"-V"}, Command::Version, std::nullopt},
        {{"version"}, Command::Version, std::nullopt},
        {{"mount", "/m", "--version"}, Command::Version, std::nullopt},
        {{"help", "status"}, Command::Help, Command::Status},
        {{"sync", "/m", "-h"}, Command::Help, Command::Sync},
    };
    for (const Case& c : cases) {
        CommandLine o = parsed(c.args);
        EXPECT_EQ(c.command, o.command) << c.args[0];
        EXPECT_EQ(c.topic, o.helpTopic) << c.args[0];
    }
}

// Each row is one refused command line and a part of its message. In the row with nosuid between
// two formats, nosuid is an option and ends the list of export_formats, so spreadsheet=ods stands
// alone and is the item refused. The row starting with "x" has the mount helper's form, so a bad
// value is found there too.
TEST(CommandLine, UsageErrorsNameTheProblem) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"/a", "/b"}, "unknown command '/a'"}, // a helper's call always carries -o
        {{"mount"}, "mount needs a MOUNTPOINT"},
        {{"mount", "a", "b"}, "unexpected argument 'b'"},
        {{"login", "x"}, "unexpected argument 'x'"},
        {{"help", "frob"}, "no help for 'frob'"},
        {{"mount", "/m", "--bogus"}, "unknown option --bogus"},
        {{"mount", "/m", "--settings"}, "--settings needs a value"},
        {{"mount", "/m", "-o"}, "-o needs a list"},
        {{"mount", "/m", "--foreground=yes"}, "--foreground takes no value"},
        {{"mount", "/m", "-o", "bogus"}, "unknown -o option 'bogus'"},
        {{"mount", "/m", "-o", "api_host=http://h:1,bogus"}, "unknown -o option 'bogus'"},
        {{"mount", "/m", "-o", "export_formats=document=odt,nosuid,spreadsheet=ods"},
         "unknown -o option 'spreadsheet=ods'"},
        {{"mount", "/m", "-o", "ro=1"}, "-o ro takes no value"},
        {{"mount", "/m", "-o", "uid"}, "-o uid needs a value"},
        {{"mount", "/m", "-o", "umask=8"}, "umask takes octal digits"},
        {{"mount", "/m", "-o", "uid=no-such-user-here"}, "no user named 'no-such-user-here'"},
        {{"mount", "/m", "-o", "gid=no-such-group-here"}, "no group named 'no-such-group-here'"},
        {{"mount", "/m", "--log-level", "loud"}, "error, warning, info or debug"},
        {{"mount", "/m", "--requester", "gui"}, "tty or auto"},
        {{"mount", "/m", "--timeout", "5"}, "--timeout does not apply to mount"},
        {{"login", "--foreground"}, "--foreground does not apply to login"},
        {{"login", "-o", "ro"}, "-o ro does not apply to login"},
        {{"login", "-o", "nosuid"}, "unknown -o option 'nosuid' for login"},
        {{"login", "--timeout", "0"}, "--timeout takes a number of seconds"},
        // Values a key cannot take are found on the command line too.
        {{"mount", "/m", "-o", "poll_interval=abc"}, "-o poll_interval wants a number"},
        {{"mount", "/m", "-o", "retry_tries=0"}, "-o retry_tries wants a whole number"},
        {{"login", "-o", "page_size=2.5"}, "-o page_size wants a whole number"},
        {{"mount", "/m", "-o", "upload_chunk_size=100K"},
         "-o upload_chunk_size is not a multiple of 256K: 100K"},
        {{"mount", "/m", "-o", "resumable_threshold=lots"}, "-o resumable_threshold is not a size"},
        {{"mount", "/m", "-o", "export_max_size=0"}, "-o export_max_size is not a size above 0: 0"},
        {{"mount", "/m", "-o", "export_formats=document=odt,spreadsheet="},
         "-o export_formats: 'spreadsheet=' is not KIND=FORMAT"},
        {{"x", "/m", "-o", "poll_interval=-1"}, "-o poll_interval wants a number"},
        {{"status", "/m", "/n"}, "status: unexpected argument '/n'"},
        {{"sync", "/m", "--foreground"}, "--foreground does not apply to sync"},
    };
    for (const Case& c : cases) {
        CommandLine o;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(c.args, o, error)) << c.error;
        // Only a part of the message is asked for, so the text around it may change without
        // touching the table. The message printed on a failure is the one the parser gave.
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
}

TEST(Version, NamesTheReleaseTheHandlerAndEachLibrary) {
    std::string text = VersionText("$VER: cirrusvol v0.8 (Jan 14 2018)");
    std::vector<std::string> lines;
    // Collects the lines that end in a line feed. Text after the last one is not collected, so a
    // final line without its line feed makes the count below come out as four.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(5u, lines.size()) << text;
    // rfind with position 0 looks only at the start of the string, so a result of 0 means the line
    // begins with this text.
    EXPECT_EQ(0u, lines[0].rfind("cirrusvol 0.9.0 (build ", 0)) << lines[0];
    EXPECT_EQ(')', lines[0].back());
    EXPECT_GT(lines[0].size(), std::string("cirrusvol 0.9.0 (build )").size()) << "an id";
    EXPECT_EQ("handler: $VER: cirrusvol v0.8 (Jan 14 2018)", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("libcurl/", 0)) << lines[2];
    EXPECT_EQ(0u, lines[3].rfind("OpenSSL 3", 0)) << lines[3];
    EXPECT_EQ(0u, lines[4].rfind("libfuse 3.", 0)) << lines[4];
}

// Backslashes are doubled once by C++: the fourth row is a=c:\\d as typed, and its escaped
// backslash becomes a single one. An empty item between two commas is kept as an item, so "ro,,rw"
// gives three.
TEST(CommandLine, SplitMountOptionsKeepsEscapedCommas) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"ro", {"ro"}},
        {"ro,allow_other", {"ro", "allow_other"}},
        {"a=x\\,y,b", {"a=x,y", "b"}},
        {"a=c:\\\\d", {"a=c:\\d"}},
        {"ro,,rw", {"ro", "", "rw"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.items, SplitMountOptions(c.text)) << c.text;
}

// The line feed in front ties the match to the start of a line, so a mention in the middle of a
// sentence does not count. The very first line of a text has none before it and is never found.
bool hasLineStarting(const std::string& text, const std::string& start) {
    return text.find("\n" + start) != std::string::npos;
}

TEST(Help, EveryOptionAndKeyHasALine) {
    std::string mount = HelpText(Command::Mount), login = HelpText(Command::Login);
    // The space after "ro" in the list keeps a longer name that merely begins with those letters
    // from passing for it.
    for (const char* line :
         {"  -o OPTION[,OPTION...]", "  -f, --foreground", "  --settings DIR", "  --config FILE",
          "  --log FILE", "  --log-level LEVEL", "  -v, --verbose", "  --requester tty|auto",
          "  ro ", "  allow_other", "  uid=USER", "  gid=GROUP", "  umask=MODE", "  nonempty",
          "  settings=DIR", "  log=FILE", "  log_level=LEVEL"})
        EXPECT_TRUE(hasLineStarting(mount, line)) << line;
    for (const char* line :
         {"  --settings DIR", "  --timeout SECONDS", "  --no-browser", "  settings=DIR"})
        EXPECT_TRUE(hasLineStarting(login, line)) << line;
    // These two apply to mount and are refused for login, so login's help must not offer them.
    EXPECT_FALSE(hasLineStarting(login, "  --foreground"));
    EXPECT_FALSE(hasLineStarting(login, "  allow_other"));
    // Walks the program's own table of keys, so a key added there without a help line for both
    // commands fails here with no change to the test.
    for (const ConfigKeyRow& key : ConfigKeyRows()) {
        std::string start = std::string("  ") + key.key + "=VALUE";
        EXPECT_TRUE(hasLineStarting(mount, start)) << key.key;
        EXPECT_TRUE(hasLineStarting(login, start)) << key.key;
        // A key need not have an environment variable. The null must be tested first, because
        // appending a null pointer to a std::string is undefined.
        if (key.environment != nullptr) {
            EXPECT_NE(std::string::npos, mount.find(std::string("$") + key.environment));
        }
    }
    EXPECT_NE(std::string::npos, mount.find("--log-level LEVEL"));
    EXPECT_NE(std::string::npos, mount.find("[default: info]"));
    EXPECT_NE(std::string::npos, login.find("[default: 300]"));
    std::string program = HelpText(std::nullopt);
    for (const char* line :
         {"  cirrusvol login", "  cirrusvol mount MOUNTPOINT", "  cirrusvol status [MOUNTPOINT]",
          "  cirrusvol sync [MOUNTPOINT]", "  cirrusvol help", "  cirrusvol version",
          "  -h, --help", "  -V, --version"})
        EXPECT_TRUE(hasLineStarting(program, line)) << line;
    EXPECT_NE(std::string::npos, program.find("fuse.cirrusvol"));
}

// --- mount point ---

TEST(MountPoint, EachRefusalSaysWhy) {
    TempDir dir;
    std::ofstream(dir / "afile") << "x";
    std::filesystem::create_directory(dir / "full");
    // The only entry is a dot file, so a folder that looks empty in a plain listing must still be
    // refused.
    std::ofstream(dir / "full/.hidden") << "x";
    std::filesystem::create_directory(dir / "empty");
    // A line in the format of the kernel's mountinfo, handed over as text, so no real mount is
    // needed. The folder made for it next is empty and there, which leaves this line as the one
    // reason to refuse it.
    std::string info = "36 35 98:0 / " + dir.path() + "/mounted rw - fuse cirrusvol rw\n";
    std::filesystem::create_directory(dir / "mounted");
    struct Case {
        std::string path;
        bool nonempty;
        const char* problem; // "" when the folder can take the mount
    } cases[] = {
        {dir / "missing", false, "does not exist"},
        {dir / "afile", false, "is not a folder"},
        {dir / "full", false, "is not empty"},
        {dir / "full", true, ""},
        {dir / "mounted", false, "is already a mount point"},
        {dir / "empty", false, ""},
    };
    for (const Case& c : cases) {
        std::string problem = MountPointProblem(c.path, c.nonempty, info);
        // An accepted folder needs an exact comparison: searching for "" succeeds in any string,
        // so find would let a wrong refusal through.
        if (*c.problem == 0)
            EXPECT_EQ("", problem) << c.path;
        else
            EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.path << ": " << problem;
    }
}

TEST(MountPoint, TheUsersOwnCirrusvolMountsAreListed) {
    // Row 42 belongs to another file system. Row 43 has user_id=10000, which begins with 1000, so
    // the id must be compared whole. Row 40 has the optional field shared:1 before the dash, so
    // the fields after it cannot be found by a fixed count from the start of the line.
    std::string info =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /home/a/My\\040Drive rw,nosuid shared:1 - fuse.cirrusvol cirrusvol "
        "rw,user_id=1000,group_id=1000\n"
        "41 22 0:51 / /home/b/drive rw - fuse.cirrusvol cirrusvol rw,user_id=1001,group_id=1001\n"
        "42 22 0:52 / /home/a/other rw - fuse.sshfs host: rw,user_id=1000,group_id=1000\n"
        "43 22 0:53 / /srv/d rw - fuse.cirrusvol cirrusvol rw,user_id=10000,group_id=0\n"
        "44 22 0:54 / /home/a/two rw - fuse.cirrusvol cirrusvol rw,user_id=1000,group_id=1000\n";
    EXPECT_EQ(CirrusvolMounts(info, 1000),
              (std::vector<std::string>{"/home/a/My Drive", "/home/a/two"}));
    EXPECT_EQ(CirrusvolMounts(info, 1001), (std::vector<std::string>{"/home/b/drive"}));
    // Root gets only mounts with user_id=0, not everybody's. The group_id=0 in row 43 must not be
    // taken for a match.
    EXPECT_TRUE(CirrusvolMounts(info, 0).empty());
}

TEST(MountPoint, MountInfoPathsAreUnescaped) {
    std::string info =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /home/a/My\\040Drive rw,nosuid - fuse.cirrusvol cirrusvol rw\n";
    // \040 is octal for 32, the space. The path is compared after unescaping, so the plain name
    // matches and the escaped spelling does not. A folder above a mount point, such as /home/a, is
    // not one itself.
    EXPECT_TRUE(IsMountPoint("/", info));
    EXPECT_TRUE(IsMountPoint("/home/a/My Drive", info));
    EXPECT_FALSE(IsMountPoint("/home/a/My\\040Drive", info));
    EXPECT_FALSE(IsMountPoint("/home/a", info));
}

// --- failed starts ---

TEST(StartupReport, SignInMessagesBecomePlainReasons) {
    SignInContext context{"https://api.test", "https://accounts.test", false,
                          "cirrusvol login --settings /s", "/s"};
    // Differs from context in tokensHeld alone. That flag decides which host a failed connection
    // is blamed on and whether a refusal is of the sign-in code or of the stored sign-in.
    SignInContext held = context;
    held.tokensHeld = true;
    const std::string p = "cGoogleDriveHandler::auth() ";
    // How the unreachable host is picked: without tokens it is the accounts host, with tokens the
    // API host. A later "invalid token" message turns the latter into the accounts host, and a
    // reply body after the curl error, here {}, turns the former into the API host. An error code
    // such as invalid_grant is quoted when the body is JSON that holds it, and left out for the
    // HTML body.
    struct Case {
        std::vector<std::string> messages;
        const SignInContext& context;
        std::string reason;
    } cases[] = {
        {{}, context, ""},
        {{p + "no client code found"},
         context,
         "no client code found in /s: run `cirrusvol login --settings /s`"},
        {{p + "curl_easy_perform() failed: Couldn't connect to server"},
         context,
         "cannot reach https://accounts.test: Couldn't connect to server"},
        {{p + "curl_easy_perform() failed: Couldn't connect to server"},
         held,
         "cannot reach https://api.test: Couldn't connect to server"},
        {{p + "curl_easy_perform() failed: Timeout was reached\n", p + "invalid token\n"},
         held,
         "cannot reach https://accounts.test: Timeout was reached"},
        {{p + "curl_easy_perform() failed: Timeout was reached\n{}"},
         context,
         "cannot reach https://api.test: Timeout was reached"},
        {{p + "curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK"},
         context,
         "cannot reach https://accounts.test: SSL peer certificate or SSH remote key was not OK "
         "(a server with a certificate authority of its own needs ca_file)"},
        {{p + "failed (first time login)\n{\n  \"error\" : \"invalid_grant\"\n}"},
         context,
         "the sign-in code was refused (invalid_grant): run `cirrusvol login --settings /s` "
         "again"},
        {{p + "failed (first time login)\n<html>"},
         context,
         "the sign-in code was refused: run `cirrusvol login --settings /s` again"},
        {{p + "failed\n{\"error\": \"invalid_grant\"}", p + "invalid token\n{}"},
         held,
         "the stored sign-in was refused (invalid_grant): run `cirrusvol login --settings /s` "
         "again"},
        {{p + "invalid token\n{}"},
         held,
         "the access token was refused: run `cirrusvol login --settings /s` again"},
        {{"something else"}, context, "the sign-in failed: something else"},
    };
    // Reasons are compared whole, including the command to run next. The message guards against
    // the first row, which has no messages to index.
    for (const Case& c : cases)
        EXPECT_EQ(c.reason, SignInFailureReason(c.messages, c.context))
            << (c.messages.empty() ? "" : c.messages[0]);
}

// Before started(), a message with a single button is kept and answered 0 without reaching the
// inner requesters, while a question with a choice passes through. After started(), messages pass
// through too and are no longer kept.
TEST(StartupReport, MessagesAreKeptUntilStartedAndQuestionsAlwaysPass) {
    auto inner = std::make_shared<ScriptedRequesters>();
    StartupRequesters requesters(inner);
    // The scripted answer must be left for the question: the message before it gets 0 and must not
    // use it up.
    inner->answer(1);
    EXPECT_EQ(0, requesters.show({"Error", "no client code", {"Ok"}}));
    EXPECT_EQ(1, requesters.show({"Export file", "Which format?", {"txt", "pdf"}}));
    requesters.started();
    requesters.show({"Error", "later", {"Ok"}});
    EXPECT_EQ(std::vector<std::string>{"no client code"}, requesters.messages());
    std::vector<RequesterView> shown = inner->shown();
    // Two and not three: the message kept during the start never reached the inner requesters. The
    // indexes below rely on this count.
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("Export file", shown[0].title);
    EXPECT_EQ("later", shown[1].text);
}

// --- logs ---

TEST(PacketLog, AddressesGoNamesAndNumbersStay) {
    // What goes is a known label with a hexadecimal value, along with brackets around it. Text
    // inside quotes is left alone even when it looks like lock:deadbeef, segment:00000000 stays
    // although lock:00000000 goes, and my_handle_ptr:xyz stays because xyz is not hexadecimal.
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"ACTION_LOCATE_OBJECT parent_lock:55d0c1a2b3c0 name:'a b' mode:-2",
         "ACTION_LOCATE_OBJECT name:'a b' mode:-2"},
        {"ACTION_EXAMINE_NEXT [lock:0000abcd] fileinfoblock:7ffd0c00", "ACTION_EXAMINE_NEXT"},
        {"ACTION_READ my_handle_ptr:5600aa00 buffer:7f00bb00 number:16777216",
         "ACTION_READ number:16777216"},
        {"ACTION_DELETE_OBJECT lock:00000000 name:'lock:deadbeef ok'",
         "ACTION_DELETE_OBJECT name:'lock:deadbeef ok'"},
        {"dos handler /  segment:00000000 task_id:5600fd0c73a0 stacksize:8388608",
         "dos handler /  segment:00000000 stacksize:8388608"},
        {"ACTION_SEEK my_handle_ptr:xyz offset:10", "ACTION_SEEK my_handle_ptr:xyz offset:10"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, PacketLogLine(c.line)) << c.line;
}

// Sends the log to a file for one test, in UTC, on a fixed clock.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected lines hold wall-clock times, so the zone must be fixed. tzset makes the C
        // library read TZ again after the change.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test's body, so no test goes on with a log
        // that was not opened.
        ASSERT_TRUE(SetLogFile(dir / "log", error)) << error;
        // 1768383005 seconds after the epoch is 2026-01-14 09:30:05 UTC, and the 42 milliseconds
        // give the .042 in the expected lines.
        SetLogClock([] {
            return std::chrono::system_clock::from_time_t(1768383005) +
                   std::chrono::milliseconds(42);
        });
    }
    // The log's target, clock and threshold belong to the whole process, so each is put back for
    // the tests that follow. This runs before the member dir is destroyed, so the log has left the
    // file by the time its folder goes.
    void TearDown() override {
        SetLogToStandardError();
        SetLogClock(nullptr);
        SetLogThreshold(LogLevel::Info);
    }
    // Read while the log still has the file open, so the tests count on a line being in the file
    // once the call that logged it returns.
    std::string text() { return fileText(dir / "log"); }
    TempDir dir;
};

TEST_F(LogFile, LinesCarryTimeAndLevelAndObeyTheThreshold) {
    SetLogThreshold(LogLevel::Info);
    LogError("e %d", 1);
    LogWarning("w");
    // A line feed inside the text becomes " / " and the one at the end is dropped, so one call
    // gives one line in the file.
    LogInfo("i\nsecond line\n");
    LogDebug("d");
    SetLogThreshold(LogLevel::Debug);
    // The threshold counts at the moment of the call: "d" was logged under Info and is lost, "d2"
    // comes after the change and is written, and "w2" is below Error and is lost again.
    LogDebug("d2");
    SetLogThreshold(LogLevel::Error);
    LogWarning("w2");
    EXPECT_EQ("2026-01-14 09:30:05.042 ERROR e 1\n"
              "2026-01-14 09:30:05.042 WARN  w\n"
              "2026-01-14 09:30:05.042 INFO  i / second line\n"
              "2026-01-14 09:30:05.042 DEBUG d2\n",
              text());
}

TEST_F(LogFile, HiddenTextsNeverShow) {
    HideInLog("s3cret-token-value");
    HideInLog("abc"); // too short to hide
    // Holds the hidden text twice, because replacing just the first occurrence would leave the
    // second to be read.
    LogInfo("token s3cret-token-value and s3cret-token-value, abc");
    EXPECT_EQ("2026-01-14 09:30:05.042 INFO  token [hidden] and [hidden], abc\n", text());
}

TEST_F(LogFile, ControlCharactersInALineAreEscaped) {
    // The literal is split where a hexadecimal escape meets a letter or digit that C++ would read
    // as part of it: "\x07b" would be one escape, and so would "\x9b2".
    LogInfo("title '%s'", "a\x1b]0;owned\x07"
                          "b\x7f\xc2\x9b"
                          "2J\tc\xc3\xa9");
    // The two bytes c2 9b are one character, U+009B, a control that some terminals take as the
    // start of a sequence, so they become a single escape. The tab and the letter é pass
    // unchanged.
    EXPECT_EQ(
        "2026-01-14 09:30:05.042 INFO  title 'a\\x1b]0;owned\\x07b\\x7f\\u009b2J\tc\xc3\xa9'\n",
        text());
}

TEST_F(LogFile, EveryFormOfAHiddenTextIsHidden) {
    HideInLog("1//0g-Refresh+Token~x");
    // Each %% is one percent sign after formatting, so the line holds 1%2F%2F0g-Refresh%2BToken~x.
    // The hiding has to work on the formatted text to find it. The second copy has its slashes
    // escaped the way JSON allows.
    LogInfo("form refresh=1%%2F%%2F0g-Refresh%%2BToken~x&json \"1\\/\\/0g-Refresh+Token~x\"");
    EXPECT_EQ("2026-01-14 09:30:05.042 INFO  form refresh=[hidden]&json \"[hidden]\"\n", text());
}

TEST(ShownText, ControlCharactersBecomeEscapes) {
    // The row with a nul gives its length, 8, because a plain literal would end at the nul.
    // keepLineFeeds spares the line feed but not the carriage return. U+00A0 comes right after the
    // control range that ends at U+009F and stays, and a lone c2 at the end stays without the next
    // byte being looked for.
    struct Case {
        std::string text;
        bool keepLineFeeds;
        std::string shown;
    } cases[] = {
        {"plain \xc3\xa9 text\ttab", false, "plain \xc3\xa9 text\ttab"},
        {"\x1b[31mred", false, "\\x1b[31mred"},
        {std::string("nul\0here", 8), false, "nul\\x00here"},
        {"two\nlines\r", false, "two\\x0alines\\x0d"},
        {"two\nlines\r", true, "two\nlines\\x0d"},
        {"del\x7f", false, "del\\x7f"},
        {"csi\xc2\x9b"
         "1m",
         false, "csi\\u009b1m"},
        {"nbsp\xc2\xa0", false, "nbsp\xc2\xa0"},
        {"cut\xc2", false, "cut\xc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.shown, escapeControls(c.text, c.keepLineFeeds));
    }
}

TEST(ShownText, EveryFormOfASecretIsHidden) {
    // Holds characters that encoders treat differently: slashes, a plus, a tilde and a dot.
    const std::string secret = "1//0g-Ab+cd~e.f";
    struct Case {
        // A byte may be written in any of its forms on its own, so %7Ee%2E mixes encoded and plain
        // characters within one match. For two copies that touch, the search must go on right
        // behind the first replacement. In the last row a space stands where the secret has a
        // plus, and that is no match.
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"raw", "t=" + secret + ".", "t=[hidden]."},
        {"percent-encoded, upper hex", "t=1%2F%2F0g-Ab%2Bcd~e.f&", "t=[hidden]&"},
        {"percent-encoded, lower hex", "t=1%2f%2f0g-Ab%2bcd%7Ee%2Ef&", "t=[hidden]&"},
        {"every byte percent-encoded", "t=%31%2F%2F%30%67%2D%41%62%2B%63%64%7E%65%2E%66",
         "t=[hidden]"},
        {"JSON with escaped slashes", R"({"t": "1\/\/0g-Ab+cd~e.f"})", R"({"t": "[hidden]"})"},
        {"JSON with unicode escapes", R"("1\u002f\u002F0g-Ab\u002bcd~e.f")", R"("[hidden]")"},
        {"twice, and touching", secret + secret, "[hidden][hidden]"},
        {"nothing like it", "t=1//0g-Ab cd~e.f", "t=1//0g-Ab cd~e.f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        hideSecret(text, secret);
        EXPECT_EQ(c.shown, text);
    }
    // Form encoding writes a space as a plus, so the secret's space must match "+" here, and its
    // exclamation mark must match %21.
    std::string spaced = "secret=two+words%21";
    hideSecret(spaced, "two words!");
    EXPECT_EQ("secret=[hidden]", spaced);
    std::string shortOne = "abc abc";
    hideSecret(shortOne, "abc");
    EXPECT_EQ("abc abc", shortOne) << "shorter than four characters: left alone";
}

TEST(PrivateFolders, MadeForTheUserAloneAndRefusedWhenOthersMayReachThem) {
    struct Case {
        const char* name;
        // Prepares the folder at the path it is given. When null, the path is two levels deep with
        // neither level there, so both have to be made.
        std::function<void(const std::string&)> make; // null: the folder is missing
        bool ok;
        const char* error;
    } cases[] = {
        {"missing, two levels deep", nullptr, true, ""},
        {"there, 0755", [](const std::string& p) { mkdir(p.c_str(), 0755); }, true, ""},
        {"there, 0700", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true, ""},
        {"writable by the group",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             // mkdir's mode is cut by the umask, so 0775 given there could come out as 0755 and be
             // accepted. chmod sets the mode exactly.
             chmod(p.c_str(), 0775);
         },
         false, "may be written by other users (mode 775): make it yours alone with chmod 700"},
        {"writable by everyone",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             // The sticky bit, as on /tmp, does not make a folder acceptable: others could still
             // add files. The message shows the mode without that bit, 777.
             chmod(p.c_str(), 01777);
         },
         false, "may be written by other users (mode 777)"},
        {"owned by another user",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             // Giving a folder to another user takes root's privilege, so this case depends on the
             // tests running with it. The group argument of -1 leaves the group as it is.
             ASSERT_EQ(0, chown(p.c_str(), geteuid() + 1, static_cast<gid_t>(-1)));
         },
         false, "belongs to another user (uid "},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, false, "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = c.make ? dir / "f" : dir / "a/b";
        if (c.make) c.make(path);
        std::string error;
        EXPECT_EQ(c.ok, EnsurePrivateFolder(path, "the cache folder", error)) << error;
        // Checks nothing for the accepted rows, whose expected part is "", since that is found in
        // any text.
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
        if (!c.ok) {
            // A refusal begins with the caller's name for the folder and its path, so the user can
            // tell which folder is meant.
            EXPECT_EQ(0u, error.find("the cache folder " + path)) << error;
            std::string spoolError;
            // A spool file must not be made in a folder that was refused. The whole message is
            // compared next, so SpoolFile has to give the same refusal in the same words.
            EXPECT_EQ(nullptr, SpoolFile::create(path, "t", spoolError));
            EXPECT_EQ(error, spoolError);
        } else if (!c.make) {
            // The word struct is needed because the function stat has the same name. Only a folder
            // made by the call is checked for 0700; one that was there with 0755 is merely
            // accepted.
            struct stat st {};
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(0700u, st.st_mode & 0777);
        }
    }
}

TEST_F(LogFile, ALogFileThatWasThereIsMadeTheUsersAlone) {
    // Opening this log replaces the one from SetUp. The fixture is used for its TearDown, which
    // moves the log off the file before the folder is removed.
    std::string path = dir / "old.log";
    std::ofstream(path) << "before\n";
    chmod(path.c_str(), 0644);
    std::string error;
    ASSERT_TRUE(SetLogFile(path, error)) << error;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(Log, LevelNames) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        EXPECT_EQ(level, ParseLogLevel(LogLevelName(level)));
    // Names are matched with their case: "INFO" is how the level looks in a log line, not a name
    // the command line takes.
    EXPECT_FALSE(ParseLogLevel("INFO"));
    EXPECT_FALSE(ParseLogLevel(""));
}

TEST(HttpLog, PathsLeaveQueryAndHostOut) {
    // The query is what can carry keys and tokens, so it must go even when it follows the host
    // directly, as in the fourth row, where the path is then "/". A fragment ends the path too,
    // also when a question mark comes after it.
    struct Case {
        const char* url;
        const char* path;
    } cases[] = {
        {"https://h:1/drive/v2/files?key=K&q=x", "/drive/v2/files"},
        {"http://h/o/oauth2/token", "/o/oauth2/token"},
        {"http://h", "/"},
        {"http://h?access_token=T", "/"},
        {"https://h/a#frag?x", "/a"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.path, PathOfUrl(c.url)) << c.url;
}

// --- sign-in ---

TEST(RedirectAnswer, FromTheBrowsersRequest) {
    // The code is percent-decoded, 4%2F becoming 4/, and a parameter that is not needed, such as
    // scope, is passed over.
    RedirectAnswer a = AnswerFromRequest(
        "GET /?code=4%2F0Ab-x&state=s1&scope=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "/");
    EXPECT_EQ("4/0Ab-x", a.code);
    EXPECT_TRUE(a.hasState);
    EXPECT_EQ("s1", a.state);
    EXPECT_FALSE(a.bare);
    EXPECT_EQ("x", AnswerFromRequest("GET /cb?code=x HTTP/1.1\r\n\r\n", "/cb").code);
    // A browser asks for its icon unprompted, so a request for another path must not count as the
    // answer. The same goes for another method on the right path. An empty code tells the caller
    // that this request brought none.
    EXPECT_EQ("", AnswerFromRequest("GET /favicon.ico HTTP/1.1\r\n\r\n", "/").code);
    EXPECT_EQ("", AnswerFromRequest("GET /other?code=x HTTP/1.1\r\n\r\n", "/").code);
    EXPECT_EQ("", AnswerFromRequest("POST /?code=x HTTP/1.1\r\n\r\n", "/").code);
    RedirectAnswer refused =
        AnswerFromRequest("GET /?error=access_denied&state=s1 HTTP/1.1\r\n\r\n", "/");
    EXPECT_EQ("access_denied", refused.error);
    EXPECT_EQ("", refused.code);
}

TEST(RedirectAnswer, FromWhatIsPasted) {
    // Pasted text is trimmed of blanks and line ends, and the parameters may come in either order.
    // Here %2B is decoded to a plus.
    RedirectAnswer url = AnswerFromPaste("  http://127.0.0.1:5000/?state=s2&code=c%2B1 \r\n");
    EXPECT_EQ("c+1", url.code);
    EXPECT_EQ("s2", url.state);
    EXPECT_FALSE(url.bare);
    RedirectAnswer noState = AnswerFromPaste("http://127.0.0.1:5000/?code=c");
    // Kept apart from an empty state, so a caller can tell an address that brought no state from
    // one whose state is wrong.
    EXPECT_FALSE(noState.hasState);
    // Text that is neither an address nor a query is the code itself and is taken as typed: the
    // plus and the equals sign stay, with no decoding.
    RedirectAnswer bare = AnswerFromPaste("4/0AbCd-efG+x=\n");
    EXPECT_EQ("4/0AbCd-efG+x=", bare.code);
    EXPECT_TRUE(bare.bare);
    EXPECT_EQ("c", AnswerFromPaste("code=c&state=s").code);
}

TEST(RedirectAnswer, StatesAreRandom) {
    std::string a = RandomState(), b = RandomState();
    // 32 hexadecimal digits carry 128 bits, so two equal states by chance are not a concern for
    // the comparison below.
    EXPECT_EQ(32u, a.size());
    EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
    EXPECT_NE(a, b);
}

TEST(Login, ConsentAddressCarriesRedirectAndState) {
    InstallationConfig config;
    config.accountsHost = "https://accounts.test";
    config.apiHost = "https://api.test";
    // The space shows how values are encoded: it must become %20 in the address.
    config.clientId = "id 1";
    std::string address = ConsentAddress(config, "http://127.0.0.1:4242/", "st4te", "ch-4_l");
    EXPECT_EQ(0u, address.find("https://accounts.test/o/oauth2/auth?response_type=code"));
    // Each part is searched with its leading ampersand, so the order of the parameters is free
    // after response_type. The sign-in page is on the accounts host, while the scope is built from
    // the API host.
    for (const char* part :
         {"&client_id=id%201", "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2F",
          "&scope=https%3A%2F%2Fapi.test%2Fauth%2Fdrive", "&access_type=offline", "&prompt=consent",
          "&state=st4te", "&code_challenge=ch-4_l", "&code_challenge_method=S256"})
        EXPECT_NE(std::string::npos, address.find(part)) << part;
}

// The S256 challenge is base64url of the verifier's SHA-256, without padding
// (the pair from the proof key's own definition); verifiers are 43 characters
// of base64url, fresh each time.
TEST(Login, CodeProofsAreS256OfRandomVerifiers) {
    EXPECT_EQ("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
              CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
    CodeProof a = NewCodeProof(), b = NewCodeProof();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters when no padding is
    // added.
    EXPECT_EQ(43u, a.verifier.size());
    EXPECT_EQ(std::string::npos,
              a.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    EXPECT_NE(a.verifier, b.verifier);
    // The two halves must belong together: the challenge goes out with the consent address, and
    // the verifier has to match it later.
    EXPECT_EQ(CodeChallenge(a.verifier), a.challenge);
}

// The page the browser is handed leads to the consent address exactly: the
// address, read back from the refresh and from the link as a browser reads
// HTML, is the one given, whatever characters it holds.
TEST(Login, TheConsentPageLeadsToTheAddressExactly) {
    // Reads the text once from left to right and never looks again at what it produced, so
    // &amp;quot; gives &quot; and not a quotation mark. A second pass would hide an address that
    // had been escaped wrongly.
    auto unescape = [](const std::string& text) {
        const std::pair<const char*, char> entities[] = {
            {"&quot;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
        std::string plain;
        for (size_t at = 0; at < text.size();) {
            bool found = false;
            for (auto [entity, c] : entities)
                if (text.compare(at, std::strlen(entity), entity) == 0) {
                    plain += c;
                    at += std::strlen(entity);
                    found = true;
                    break;
                }
            if (!found) plain += text[at++];
        }
        return plain;
    };
    // Stops at the first closing quote, so a quote left unescaped in the address would cut the
    // result short and fail the comparison. When the start is not found, the placeholder text
    // fails it as well.
    auto between = [](const std::string& text, const std::string& from, char to) {
        size_t start = text.find(from);
        if (start == std::string::npos) return std::string("(missing)");
        start += from.size();
        return text.substr(start, text.find(to, start) - start);
    };
    // The second address tries to close the attribute and open a tag, and it already holds the
    // text &amp;, which the page must escape once more to bring it back unchanged.
    for (const char* address : {"https://a.test/o/oauth2/auth?state=s1&code_challenge=c-_1",
                                "https://a.test/x?q=\"><script>&amp;'"}) {
        std::string page = ConsentPageText(address);
        EXPECT_EQ(address, unescape(between(page, "content=\"0; url=", '"'))) << page;
        EXPECT_EQ(address, unescape(between(page, "<a href=\"", '"'))) << page;
        EXPECT_EQ(std::string::npos, page.find("<script>")) << page;
    }
}

// The page is the user's alone (0600 in a folder of its own, 0700) and goes
// with its folder when the login ends.
TEST(Login, TheConsentPageFileIsPrivateAndRemoved) {
    TempDir dir;
    mode_t saved = umask(0); // modes as made, whatever the umask
    // Declared outside the block because the path is needed again after the page object is gone.
    std::string path, error;
    {
        // The block ends the life of the page object, whose destructor has to remove the file and
        // its folder. The checks of the modes and the text must therefore come before its end.
        ConsentPageFile page;
        ASSERT_TRUE(page.write(dir.path(), "https://a.test/?state=s1", error)) << error;
        path = page.path();
        struct stat file {
        }, folder{};
        ASSERT_EQ(0, stat(path.c_str(), &file));
        ASSERT_EQ(0, stat(path.substr(0, path.rfind('/')).c_str(), &folder));
        EXPECT_EQ(0600u, file.st_mode & 07777);
        EXPECT_EQ(0700u, folder.st_mode & 07777);
        // The folder is made directly in the one given, under a name starting with .login-.
        EXPECT_EQ(dir.path(), path.substr(0, path.find("/.login-")));
        std::ifstream in(path);
        EXPECT_EQ(ConsentPageText("https://a.test/?state=s1"),
                  std::string(std::istreambuf_iterator<char>(in), {}));
    }
    umask(saved);
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_NE(0, access(path.substr(0, path.rfind('/')).c_str(), F_OK));
    ConsentPageFile missing;
    // A parent folder that does not exist is not created; the write fails and the error names the
    // path.
    EXPECT_FALSE(missing.write(dir / "no-such-folder", "https://a.test/", error));
    EXPECT_NE(std::string::npos, error.find("no-such-folder")) << error;
}

// A connection that sends its request a byte at a time is read no longer than
// the time it is given, whatever it sends (a clock that moves a second at each
// look; the sender would go on for 400 bytes).
TEST(Login, ABrowserConnectionThatTricklesIsCutAtItsDeadline) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return, where the default
            // SIGPIPE would end the whole test program.
            if (send(fds[1], "G", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = std::chrono::steady_clock::now();
    int looks = 0;
    // Returns the start at the first look and one second more at each later one, so the deadline
    // passes without real waiting. With 5 seconds given, the sixth look sees second 5, which is
    // why at most 6 looks are allowed.
    LoginClock clock = [&] { return start + std::chrono::seconds(looks++); };
    {
        BrowserConnection connection(fds[0]);
        connection.readRequest(start + std::chrono::seconds(5), clock);
        EXPECT_LE(looks, 6);
        EXPECT_LT(connection.request().size(), 400u);
        // The sender is stopped and joined before anything it uses goes away, and fds[1] is closed
        // only after that. A std::thread destroyed while still joinable would end the program.
        stop = true;
        sender.join();
    }
    close(fds[1]);
}

// The listener gives each connection its request time at most, and never more
// than the login's own deadline, however the bytes trickle in (a clock that
// moves a second at each look; the sender would go on for 400 bytes).
TEST(Login, TheListenerCutsAConnectionAtItsRequestTimeOrTheLoginsDeadline) {
    // With 60 seconds for the login, the connection's own request time is what must end the
    // reading within 7 looks. With 2 seconds the login's deadline comes first, and 4 looks have to
    // do.
    struct Case {
        int deadlineSeconds;
        int mostLooks;
    } cases[] = {{60, 7}, {2, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadlineSeconds);
        LoopbackListener listener;
        std::string error;
        // Port 0 lets the system choose a free port, which port() then reports, so runs side by
        // side do not collide.
        ASSERT_TRUE(listener.listen(0, error)) << error;
        // Connecting before accept() works on one thread, because the kernel completes the
        // connection and queues it for the listening socket.
        int client = ConnectToLoopback(listener.port());
        ASSERT_GE(client, 0);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            for (int i = 0; i < 400 && !stop; ++i) {
                if (send(client, "G", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        auto start = std::chrono::steady_clock::now();
        int looks = 0;
        LoginClock clock = [&] { return start + std::chrono::seconds(looks++); };
        auto connection = listener.accept(start + std::chrono::seconds(c.deadlineSeconds), clock);
        // Stopping, joining and closing come before the ASSERT below: it returns from the test on
        // failure, and the thread must not be joinable by then.
        stop = true;
        sender.join();
        close(client);
        ASSERT_NE(nullptr, connection);
        EXPECT_LE(looks, c.mostLooks);
        EXPECT_LT(connection->request().size(), 400u);
    }
}

// --- systemd ---

TEST(SystemdNotify, SendsTheStateToTheNotifySocket) {
    TempDir dir;
    std::string path = dir / "notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket file, so it must come before the notification that is sent to that
    // path.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // Cleared first, so that a variable inherited from a service manager cannot make the first
    // call succeed. Without the variable nothing is sent and the answer is false.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifySystemd("READY=1"));
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_TRUE(NotifySystemd("READY=1\nSTATUS=Mounted"));
    unsetenv("NOTIFY_SOCKET");
    char buffer[64] = {};
    // 22 bytes are READY=1 (7), the line feed (1) and STATUS=Mounted (14). A datagram on a local
    // socket is queued when the send returns, so MSG_DONTWAIT finds it, and a missing one fails
    // the test without hanging it. One byte of the buffer is kept for the final nul.
    EXPECT_EQ(22, recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT));
    EXPECT_STREQ("READY=1\nSTATUS=Mounted", buffer);
    close(fd);
}

// The view's lines: name (escaped), bytes and rate while a transfer runs, its
// time once it ended; idle for half the hiding time, it says it waits.
TEST(TransferView, OneLineOfATransfer) {
    const int64_t MiB = 1024 * 1024;
    // Looked at in second 10 below, this transfer last moved one second before, so its line does
    // not say that it waits. 256 of 1024 MiB give the 25%.
    TransferState up;
    up.direction = TransferDirection::Upload;
    up.name = "big\x1b.raw";
    up.done = 256 * MiB;
    up.total = 1024 * MiB;
    up.rate = 96.3 * MiB;
    up.started = 0;
    up.lastMoved = 9;
    TransferState down = up;
    down.direction = TransferDirection::Download;
    down.name = "a";
    down.done = 0;
    down.rate = 512 * 1024;
    // Ten seconds without movement by the time of the look, which is what adds "waiting". Its rate
    // is below one MiB, so it is shown in KiB.
    down.lastMoved = 0;
    TransferState ended = up;
    ended.ended = true;
    ended.done = 1024 * MiB;
    // 10.6 seconds from a start at 0. The rate on the line is the one stored, 96.3; dividing 1024
    // MiB by 10.6 s would give 96.6.
    ended.finished = 10.6;
    struct Case {
        const TransferState& t;
        const char* line;
    } cases[] = {
        {up, "upload   big\\x1b.raw: 256.0 of 1024.0 MiB (25%), 96.3 MiB/s"},
        {down, "download a: 0.0 of 1024.0 MiB (0%), 512 KiB/s, waiting"},
        {ended, "upload   big\\x1b.raw: 1024.0 MiB in 10.6 s, 96.3 MiB/s"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, TransferViewLine(c.t, 10)) << c.line;
}

// At each look a terminal shows the running transfers at its foot and keeps a
// line for each that ended after it was shown; plain output tells a transfer's
// first look, each new quarter and its end. Neither shows a transfer that began
// and ended between two looks, nor one idle for a long time, and neither has a
// line per report.
TEST(TransferView, WhatEachLookShows) {
    // A total of 100 bytes makes done the percentage, while the sizes in MiB round to 0.0. The id
    // tells the transfers apart from look to look.
    auto at = [](uint64_t id, int64_t done, double moved, bool ended = false) {
        TransferState t;
        t.id = id;
        t.name = "f" + std::to_string(id);
        t.done = done;
        t.total = 100;
        t.lastMoved = moved;
        t.finished = moved;
        t.ended = ended;
        return t;
    };
    // In the second look f1 goes from 10 to 20%, the same quarter, so plain output says nothing of
    // it, while f2 goes from 0 to 30% and gets a line. f3 is seen only once it has ended and
    // appears nowhere. In the third look f1 has been idle for 18 seconds and leaves the foot, and
    // f2 gets its lasting line.
    struct Look {
        double now;
        std::vector<TransferState> shown;
        std::vector<std::string> terminalLasting, terminalFoot, plain;
    } looks[] = {
        {1,
         {at(1, 10, 1), at(2, 0, 1)},
         {},
         {"download f1: 0.0 of 0.0 MiB (10%), 0 KiB/s",
          "download f2: 0.0 of 0.0 MiB (0%), 0 KiB/s"},
         {"download f1: 0.0 of 0.0 MiB (10%), 0 KiB/s",
          "download f2: 0.0 of 0.0 MiB (0%), 0 KiB/s"}},
        {2,
         {at(1, 20, 2), at(2, 30, 2), at(3, 100, 2, true)},
         {},
         {"download f1: 0.0 of 0.0 MiB (20%), 0 KiB/s",
          "download f2: 0.0 of 0.0 MiB (30%), 0 KiB/s"},
         {"download f2: 0.0 of 0.0 MiB (30%), 0 KiB/s"}},
        {20,
         {at(1, 20, 2), at(2, 100, 20, true)},
         {"download f2: 0.0 MiB in 20.0 s, 0 KiB/s"},
         {},
         {"download f2: 0.0 MiB in 20.0 s, 0 KiB/s"}},
    };
    // Each keeps what it showed in earlier looks, so the rows must be run in order on the same two
    // objects. The argument is true for a terminal and false for plain output.
    TransferViewSteps terminal(true), plain(false);
    for (const Look& l : looks) {
        auto t = terminal.look(l.shown, l.now);
        EXPECT_EQ(l.terminalLasting, t.lasting) << l.now;
        EXPECT_EQ(l.terminalFoot, t.foot) << l.now;
        auto p = plain.look(l.shown, l.now);
        EXPECT_EQ(l.plain, p.lasting) << l.now;
        EXPECT_TRUE(p.foot.empty()) << l.now;
    }
}

// Transfers on threads of their own report while the view looks on its own
// thread (a pipe: plain lines): each shows running and then ended. Run under
// ThreadSanitizer with the other threaded suites.
TEST(TransferView, TransfersOnThreadsAndTheViewSideBySide) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    {
        // The view has to be gone before the pipe is closed and read. Until then nobody reads the
        // pipe, so what it writes must fit in the pipe's buffer.
        TransferView view(fds[1]);
        std::vector<std::thread> transfers;
        for (int i = 0; i < 4; ++i)
            transfers.emplace_back([i] {
                TransferProgress progress(TransferDirection::Upload, "t" + std::to_string(i), 1000,
                                          [](const std::string&) {});
                // 101 steps of 10 milliseconds keep a transfer running for about a second, long
                // enough for the view to look while it runs.
                for (int done = 0; done <= 1000; done += 10) {
                    progress.reached(done);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        for (std::thread& t : transfers) t.join();
        // At least two looks after the last end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // With the writing end closed, read returns 0 after the last byte. Left open, it would make
    // the loop below wait forever.
    close(fds[1]);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    for (int i = 0; i < 4; ++i) {
        std::string name = "upload   t" + std::to_string(i) + ": ";
        // 1000 bytes round to 0.0 MiB. The word "of" marks the line of a running transfer, and
        // "MiB in" below the line of one that ended.
        EXPECT_NE(std::string::npos, shown.find(name + "0.0 of 0.0 MiB")) << shown;
        EXPECT_NE(std::string::npos, shown.find(name + "0.0 MiB in ")) << shown;
    }
}

// The foot is erased from its first row down and drawn again, each line cut
// to one row (characters, not bytes, counted; the last column left free).
TEST(TransferView, TheFootIsRedrawnInPlace) {
    // rows is the height of the foot drawn before. For 2 the output goes to the start of the line,
    // up two rows, erases to the end of the screen and writes the new lines. For 0 no movement is
    // sent, since terminals read a count of 0 as 1. At width 4 three characters fit, which for é
    // are six bytes.
    struct Case {
        size_t rows;
        std::vector<std::string> lines;
        size_t width;
        std::string out;
    } cases[] = {
        {0, {"a", "b"}, 80, "a\nb\n"},
        {2, {"a"}, 80, "\r\x1b[2A\x1b[Ja\n"},
        {1, {}, 80, "\r\x1b[1A\x1b[J"},
        {0, {"abcdef", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, 4, "abc\n\xc3\xa9\xc3\xa9\xc3\xa9\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, TerminalFootRedraw(c.rows, c.lines, c.width)) << c.rows << c.width;
}

// A line written to the foot's terminal goes above the foot, which is drawn
// again under it; a write elsewhere leaves the foot alone.
TEST(TransferView, LinesGoAboveTheFoot) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The foot is state of the whole process, so it must be stopped before the pipe is closed.
    TerminalFootStart(fds[1]);
    TerminalFootShow({"row"});
    TerminalFootWrite(fds[1], "line\n");
    // Another descriptor than the foot's: it must add nothing to the expected output.
    TerminalFootWrite(-1, "");
    TerminalFootStop();
    char buffer[256] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(n, 0);
    // In order: the foot is shown; for the line it is erased, the line written and the foot drawn
    // again under it; the stop erases it once more and leaves only the line on the screen.
    EXPECT_EQ("row\n\r\x1b[1A\x1b[Jline\nrow\n\r\x1b[1A\x1b[J", std::string(buffer, n));
}

} // namespace
