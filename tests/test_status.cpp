// `cirrusvol status` and `cirrusvol sync`: how the sections look, the board
// the task process publishes them on (with a reader on another thread), the
// choice of the mount, and the channel's answers with their exit statuses.
#include "cli/status_channel.h"
#include "cli/status_command.h"
#include "handler/status_board.h"
#include "handler/status_report.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The times below are shown in UTC.
class InUtc : public ::testing::Test {
  protected:
    // tzset() makes the C library read the changed TZ at once; not every conversion to local time
    // is bound to do so by itself. Without it the expected texts would depend on the machine's
    // time zone.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

constexpr double kAt = 1799083202; // 2027-01-04 17:20:02 UTC

TEST(StatusText, SizesAsPeopleReadThem) {
    // Units step by 1024 and have one decimal from KiB on: 1536 / 1024 gives 1.5 KiB, while 1023
    // stays in plain bytes. TiB is the last unit, so 2048 of them are not turned into something
    // larger.
    struct {
        int64_t bytes;
        const char* shown;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1.0 MiB"},
        {5368709120, "5.0 GiB"},
        {1099511627776 * 3, "3.0 TiB"},
        {1099511627776 * 2048, "2048.0 TiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownSize(c.bytes), c.shown) << c.bytes;
}

TEST_F(InUtc, TimesWithHowLongAgo) {
    // Seconds are used below 120 and are cut, not rounded: 119.9 shows as 119. At 120 the text
    // changes to 2 min, and 7200 seconds are 2 h.
    struct {
        double now;
        const char* shown;
    } cases[] = {
        {kAt, "2027-01-04 17:20:02 (0 s ago)"},
        {kAt + 119.9, "2027-01-04 17:20:02 (119 s ago)"},
        {kAt + 120, "2027-01-04 17:20:02 (2 min ago)"},
        {kAt + 7200, "2027-01-04 17:20:02 (2 h ago)"},
        {kAt - 5, "2027-01-04 17:20:02 (0 s ago)"}, // a clock set back shows no negative age
    };
    for (const auto& c : cases) EXPECT_EQ(ShownTimeAgo(kAt, c.now), c.shown);
}

TEST(StatusText, UploadsRunningFirstWithBytesAttemptsAndLastError) {
    // The values are, in order: id, name, being sent, bytes sent, size, failed attempts, last
    // error, and whether an earlier mount left it. For example 1536 of 4 << 20 bytes reads as 1.5
    // KiB of 4.0 MiB.
    UploadState running{1, "big.bin", true, 1536, 4 << 20, 0, ""};
    UploadState retried{2, "dir/a.txt", true, 0, 10, 2, "the service failed"};
    UploadState waiting{3, "notes.txt", false, 0, 12, 0, ""};
    UploadState failing{4, "full.bin", false, 0, 2048, 1, "the drive is full"};
    UploadState resumed{5, "old.txt", false, 0, 8, 0, "", true};
    // Pending counts just the files that wait, so a single file being sent gives 0 pending and 1
    // running. Running files are listed first even when they come later in the input, and the
    // write-back setting changes the text of an empty queue.
    struct {
        const char* name;
        std::vector<UploadState> uploads;
        bool writeBack;
        std::string text;
    } cases[] = {
        {"nothing queued", {}, true, "uploads: none pending\n"},
        {"write-back off",
         {},
         false,
         "uploads: none queued (write_back=0: each close waits for its upload)\n"},
        {"running ones first, each with its bytes",
         {waiting, running},
         true,
         "uploads: 1 pending, 1 running\n"
         "  big.bin: 1.5 KiB of 4.0 MiB sent\n"
         "  notes.txt: 12 B waiting\n"},
        {"failed attempts and the last error",
         {failing, retried},
         true,
         "uploads: 1 pending, 1 running\n"
         "  dir/a.txt: 0 B of 10 B sent, 2 attempts failed, last error: the service failed\n"
         "  full.bin: 2.0 KiB waiting, 1 attempt failed, last error: the drive is full\n"},
        {"one file being sent counts once",
         {running},
         true,
         "uploads: 0 pending, 1 running\n"
         "  big.bin: 1.5 KiB of 4.0 MiB sent\n"},
        {"one an earlier mount left",
         {resumed},
         true,
         "uploads: 1 pending, 0 running\n"
         "  old.txt: 8 B waiting (left queued by an earlier mount)\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatStatus({UploadsSection(c.uploads, c.writeBack)}), c.text) << c.name;
}

TEST(StatusText, SyncListsOnlyTheFailedUploads) {
    // What decides is the number of failed attempts: ok.txt has none and is left out, while
    // odd.bin is listed although it is being sent again. With no error text recorded, the line
    // just says failed.
    std::vector<UploadState> uploads = {
        {1, "ok.txt", false, 0, 3, 0, ""},
        {2, "full.bin", false, 0, 9, 3, "the drive is full"},
        {3, "odd.bin", true, 0, 9, 1, ""},
    };
    EXPECT_EQ(FailedUploadLines(uploads),
              (std::vector<std::string>{"full.bin: the drive is full (3 attempts failed)",
                                        "odd.bin: failed (1 attempt failed)"}));
}

TEST_F(InUtc, DownloadsConflictsCacheServerAndPollSections) {
    // Their sizes add up to 1024 + 2048 = 3072 bytes, the 3.0 KiB in 2 files that the cache
    // section shows as queued.
    std::vector<UploadState> two = {{1, "a", false, 0, 1024, 0, ""},
                                    {2, "b", true, 10, 2048, 0, ""}};
    // Each view is copied from an earlier one and changed in a few fields, so failing and asked
    // both inherit the time of the last poll from ok.
    PollView never;
    never.intervalSeconds = 60;
    PollView ok = never;
    ok.lastAt = kAt - 12;
    PollView failing = ok;
    failing.ok = false;
    failing.failuresInRow = 3;
    failing.why = "HTTP 500";
    PollView asked = ok;
    asked.intervalSeconds = 0;
    // The sections are built while the table is filled, with kAt as the present: a poll at kAt -
    // 12 shows as 17:19:50, 12 s ago. The larger sizes shift an int64_t, because 2 << 30 doesn't
    // fit in a 32-bit int.
    struct {
        const char* name;
        StatusSection section;
        std::string text;
    } cases[] = {
        {"no downloads", DownloadsSection({}), "downloads: none in progress\n"},
        {"downloads with the bytes arrived",
         DownloadsSection({{"big.iso", 3 << 20, int64_t{1} << 30}, {"a.txt", 0, 5}}),
         "downloads: 2 in progress\n  big.iso: 3.0 MiB of 1.0 GiB arrived\n"
         "  a.txt: 0 B of 5 B arrived\n"},
        {"no conflicts", ConflictsSection({}), "conflicts: none\n"},
        {"a conflict copy", ConflictsSection({"notes (conflict).txt"}),
         "conflicts: 1 copy kept beside the drive's version\n  notes (conflict).txt\n"},
        {"cache with its cap and the queue's bytes",
         CacheSection("/c", 3 << 20, int64_t{2} << 30, two),
         "cache: 3.0 MiB held of 2.0 GiB in /c\n  3.0 KiB queued for upload in 2 files\n"},
        {"cache off, nothing queued", CacheSection("/c", 0, 0, {}),
         "cache: no content cache (cache_max_size=0) in /c\n"},
        {"online", ServerSection({true, false, kAt - 60, "", ""}, kAt),
         "server: online since 2027-01-04 17:19:02 (60 s ago)\n"},
        {"offline with the reason",
         ServerSection({true, true, kAt - 5, "Couldn't connect", ""}, kAt),
         "server: offline since 2027-01-04 17:19:57 (5 s ago): Couldn't connect\n"},
        {"untracked", ServerSection({}, kAt), "server: not tracked\n"},
        {"the sign-in refused", ServerSection({true, false, kAt - 60, "", "refused: login"}, kAt),
         "server: online since 2027-01-04 17:19:02 (60 s ago)\n  the sign-in refused: login\n"},
        {"no poll yet", PollSection(never, kAt), "poll: none yet, every 60 s\n"},
        {"last poll ok", PollSection(ok, kAt),
         "poll: last 2027-01-04 17:19:50 (12 s ago), ok, every 60 s\n"},
        {"failing polls", PollSection(failing, kAt),
         "poll: last 2027-01-04 17:19:50 (12 s ago), failing, every 60 s\n"
         "  3 in a row failed, the last: HTTP 500\n"},
        {"polls only when asked", PollSection(asked, kAt),
         "poll: last 2027-01-04 17:19:50 (12 s ago), ok, only when asked (poll_interval=0)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatStatus({c.section}), c.text) << c.name;
}

// The board between a reader and a "task process" on two threads.
TEST(StatusBoard, AReaderGetsABuildMadeAfterItAsked) {
    StatusBoard board;
    // Both flags are written on one thread and read on another, so they have to be atomic.
    std::atomic<bool> asked{false}, stop{false};
    // The board calls this when a reader wants a new build. It only sets a flag, and the building
    // happens on the other thread.
    board.setAsk([&] { asked = true; });
    std::thread task([&] {
        int builds = 0;
        while (!stop) {
            // exchange() reads and clears the flag in one step, so a request that comes in during
            // the build sets it again and is not lost.
            if (asked.exchange(false)) {
                // The count is taken before the build starts and handed over with the result.
                // Taken afterwards, it would include a reader who asked during the build, and that
                // reader would get data older than the question.
                uint64_t seen = board.asks();
                StatusSnapshot s;
                // A running number stands in for the time here, which makes it easy to see which
                // build a reader got.
                s.builtAt = ++builds;
                board.publish(s, seen);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    StatusSnapshot first = board.read(10);
    StatusSnapshot second = board.read(10);
    // The thread must be stopped and joined before the board and the flags it uses go away, and
    // destroying a thread that is still joinable ends the program.
    stop = true;
    task.join();
    EXPECT_TRUE(first.fresh);
    EXPECT_TRUE(second.fresh);
    // The second read must not be served with the first build, although that one was fresh when it
    // came.
    EXPECT_GT(second.builtAt, first.builtAt);
}

TEST(StatusBoard, WhenNobodyBuildsTheLatestComesMarkedOld) {
    StatusBoard board;
    StatusSnapshot old;
    old.builtAt = 7;
    // Puts a build on the board before anyone has asked, so there is something to fall back on.
    board.publish(old, board.asks());
    // No task process: at once. A busy one: after the wait.
    StatusSnapshot none = board.read(10);
    // With no callback set, nobody could answer, so the old build comes back marked as not fresh.
    EXPECT_FALSE(none.fresh);
    EXPECT_EQ(none.builtAt, 7);
    int asks = 0;
    // This callback counts but never publishes, like a task process too busy to answer. The read
    // gives up after its short wait and has asked once, not repeatedly while waiting.
    board.setAsk([&] { ++asks; });
    StatusSnapshot busy = board.read(0.05);
    EXPECT_FALSE(busy.fresh);
    EXPECT_EQ(busy.builtAt, 7);
    EXPECT_EQ(asks, 1);
}

// --- the command's side ---

std::string mountLine(int id, const std::string& path, unsigned uid) {
    // One line in the layout of Linux's mountinfo: ids and device, root, mount point and options,
    // then after the dash the file system type, the source and the options that name the mounting
    // user. The choice of a mount rests on the type, the mount point and that user id.
    return std::to_string(id) + " 22 0:" + std::to_string(id) + " / " + path +
           " rw - fuse.cirrusvol cirrusvol rw,user_id=" + std::to_string(uid) + ",group_id=0\n";
}

TEST(StatusCommand, TheMountMeantByThePathOrTheOnlyOne) {
    std::string one = mountLine(40, "/home/a/drive", 7);
    // Three mounts: two of user 7, one inside the other, and one of user 8. That gives a choice
    // between nested mounts and one that must not be offered.
    std::string two = one + mountLine(41, "/home/a/drive/inner", 7) + mountLine(42, "/x", 8);
    // A path belongs to a mount when it is the mount point or lies below it, and the deepest match
    // wins. The comparison has to end at a slash, or /home/a/drive2 would count as inside
    // /home/a/drive.
    struct {
        const char* name;
        std::string mountInfo;
        std::string path;
        std::string chosen;
        const char* error; // part of it, when nothing is chosen
    } cases[] = {
        {"the only one", one, "", "/home/a/drive", ""},
        {"none", "", "", "", "no cirrusvol mount of yours is mounted"},
        {"several are named", two, "", "",
         "several cirrusvol mounts (/home/a/drive, /home/a/drive/inner): name one"},
        {"the mount point", two, "/home/a/drive", "/home/a/drive", ""},
        {"with a trailing slash", two, "/home/a/drive/", "/home/a/drive", ""},
        {"a path inside it", two, "/home/a/drive/docs/x.txt", "/home/a/drive", ""},
        {"the deepest that holds it", two, "/home/a/drive/inner/y", "/home/a/drive/inner", ""},
        {"a name that only starts alike", one, "/home/a/drive2", "",
         "is in no cirrusvol mount of yours (yours: /home/a/drive)"},
        {"another user's mount", two, "/x", "", "is in no cirrusvol mount of yours"},
    };
    for (const auto& c : cases) {
        std::string error;
        // User 7 is asking. The list of channel folders stays empty, since choosing a mount needs
        // just the mount table.
        StatusLookup lookup{c.mountInfo, 7, {}};
        EXPECT_EQ(ChooseMount(lookup, c.path, error), c.chosen) << c.name;
        // The empty text in the successful rows is found in any string, so the error is really
        // compared in the rows where nothing is chosen.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(StatusCommand, ExitStatusesThroughTheChannel) {
    TempDir dir;
    std::string folder = dir / "run";
    // Uses the real user id, the same one given to AskMount below, so the mount counts as the
    // caller's own.
    std::string mountInfo = mountLine(40, "/m", static_cast<unsigned>(getuid()));
    StatusChannel channel;
    std::string error;
    ASSERT_TRUE(channel.open(
        {folder}, "/m",
        [](const std::string& request) -> StatusAnswer {
            if (request == "status") return {0, "uploads: none pending\n"};
            if (request == "sync") return {1, "1 upload failed\n"};
            return {2, "unknown request\n"};
        },
        error))
        << error;
    // The test never made this folder: open() did. It and the socket must be closed to other
    // users, with 0700 for the folder and 0600 for the socket.
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(channel.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first four rows pass on the answer and exit status of the mount, with the fourth
    // skipping a folder that doesn't exist. In the last two nobody can be asked, and the command
    // itself reports status 1.
    struct {
        const char* name;
        std::vector<std::string> folders;
        std::string mountInfo, request, path;
        int exitStatus;
        const char* text; // part of it
    } cases[] = {
        {"status", {folder}, mountInfo, "status", "", 0, "uploads: none pending"},
        {"a failed sync", {folder}, mountInfo, "sync", "/m", 1, "1 upload failed"},
        {"the mount's own refusal", {folder}, mountInfo, "bogus", "", 2, "unknown request"},
        {"the second folder", {dir / "none", folder}, mountInfo, "status", "", 0, "uploads:"},
        {"no mount", {folder}, "", "status", "", 1, "no cirrusvol mount of yours"},
        {"no channel", {dir / "none"}, mountInfo, "status", "", 1, "serves no status channel"},
    };
    for (const auto& c : cases) {
        StatusAnswer a =
            AskMount({c.mountInfo, static_cast<unsigned>(getuid()), c.folders}, c.request, c.path);
        EXPECT_EQ(a.exitStatus, c.exitStatus) << c.name;
        EXPECT_NE(a.text.find(c.text), std::string::npos) << c.name << ": " << a.text;
    }
}

TEST(StatusCommand, AChannelThatIsGoneOrSilentIsAFailure) {
    TempDir dir;
    std::string path;
    {
        // The inner block destroys the channel while its path lives on outside, which leaves an
        // address that nobody serves.
        StatusChannel channel;
        std::string error;
        ASSERT_TRUE(channel.open(
            {dir / "run"}, "/m",
            [](const std::string&) {
                return StatusAnswer{0, "x"};
            },
            error));
        path = channel.path();
    }
    EXPECT_FALSE(std::filesystem::exists(path)); // removed with the channel
    // A socket that is gone must come back as an ordinary answer with status 1 and a message, so
    // the command can print it like any other.
    StatusAnswer gone = AskStatusChannel(path, "status");
    EXPECT_EQ(gone.exitStatus, 1);
    EXPECT_NE(gone.text.find("cannot reach"), std::string::npos) << gone.text;
    // The name depends on the mount point alone, so the command can work out where a mount listens
    // without being told, and two mounts don't share a socket.
    EXPECT_EQ(StatusSocketName("/a"), StatusSocketName("/a"));
    EXPECT_NE(StatusSocketName("/a"), StatusSocketName("/b"));
}

} // namespace
