// The handler core: packet translation, the handler and task processes, start-up
// failures, shutdown and the hand-over to a lock handler.
#include "backend/settings.h"
#include "dos/dos_client.h"
#include "dos/scoped_dos_lock.h"
#include "handler/dos_packet.h"
#include "handler/handler_process.h"
#include "handler/parked_packets.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_list.h"
#include "platform/dos_packets.h"
#include "platform/dos_time.h"
#include "platform/exec_memory.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// --- the translation table ---

struct Row {
    // The type and a1 to a4 fill the packet; code and c1 to c3 are what the task command must then
    // hold. In rows without a command the latter are not looked at.
    LONG type;
    intptr_t a1, a2, a3, a4;
    bool command;
    uint32_t code;
    intptr_t c1, c2, c3; // -1 in c2: the target name buffer
    ReplyKind reply;
    const char* log; // nullptr: no log line
};

// Builds a packet from each row, translates it and compares reply kind, log line and command.
// Locks and info blocks arrive as BPTRs and must leave as addresses, so 0x100 becomes 0x400, while
// handle pointers such as 0x1234 pass unchanged.
TEST(Translation, EveryActionOfTheTable) {
    // A BCPL string: a length byte, then the characters. It is aligned to 4 because a BPTR drops
    // the two low bits of the address. The literal is split since "\x03abc" would be read as one
    // long hex escape.
    alignas(4) static unsigned char name[] = "\x03"
                                             "abc";
    alignas(4) static unsigned char target[] = "\x02"
                                               "xy";
    const BSTR n = MKBADDR(name), t = MKBADDR(target);
    const intptr_t L = 0x100, F = 0x200;      // BPTRs: addresses 0x400 and 0x800
    // Above 2^32, so a translation that kept 32 bits would log 705032704 instead.
    static const int64_t quad = 5000000000LL; // a 64-bit value a packet points to
    const auto Q = reinterpret_cast<intptr_t>(&quad);
    // Some rows share a command and are told apart by the action in c3: EXAMINE_OBJECT and
    // EXAMINE_NEXT both give TCMD_EXAMINE. The "next" forms pass 0 for the lock and show it in
    // brackets in the log. ACTION_SHUTDOWN is turned into the same command and log line as
    // ACTION_DIE.
    const Row rows[] = {
        {ACTION_DIE, 0, 0, 0, 0, true, TCMD_DIE, 0, 0, 0, ReplyKind::Die, "ACTION_DIE"},
        {ACTION_SHUTDOWN, 0, 0, 0, 0, true, TCMD_DIE, 0, 0, 0, ReplyKind::Die, "ACTION_DIE"},
        {ACTION_CURRENT_VOLUME, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::CurrentVolume, nullptr},
        {ACTION_LOCATE_OBJECT, L, n, -2, 0, true, TCMD_LOCATE, 0x400, -2, 0,
         ReplyKind::ResultAsBptr, "ACTION_LOCATE_OBJECT parent_lock:00000400 name:'abc' mode:-2"},
        {ACTION_RENAME_DISK, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::True,
         "ACTION_RENAME_DISK (ignored)"},
        {ACTION_FREE_LOCK, L, 0, 0, 0, true, TCMD_FREE_LOCK, 0x400, 0, 0, ReplyKind::Result,
         "ACTION_FREE_LOCK lock:00000400"},
        {ACTION_DELETE_OBJECT, L, n, 0, 0, true, TCMD_DELETE, 0x400, 0, 0, ReplyKind::Result,
         "ACTION_DELETE_OBJECT lock:00000400 name:'abc'"},
        {ACTION_RENAME_OBJECT, L, n, F, t, true, TCMD_RENAME, 0x400, -1, 0x800, ReplyKind::Result,
         "ACTION_RENAME_OBJECT lock_from:00000400 name_from:'abc' lock_to:00000800 name_to:'xy'"},
        {ACTION_REPLACE_OBJECT, L, n, F, t, true, TCMD_REPLACE, 0x400, -1, 0x800, ReplyKind::Result,
         "ACTION_REPLACE_OBJECT lock_from:00000400 name_from:'abc' lock_to:00000800 name_to:'xy'"},
        {ACTION_COPY_DIR, L, 0, 0, 0, true, TCMD_COPY_DIR, 0x400, 0, 0, ReplyKind::ResultAsBptr,
         "ACTION_COPY_DIR lock:00000400"},
        {ACTION_SET_PROTECT, 0, L, n, 2, true, TCMD_SET_PROTECT, 0x400, 2, 0, ReplyKind::Result,
         "ACTION_SET_PROTECT lock:00000400 name:'abc' mask:2"},
        {ACTION_CREATE_DIR, L, n, 0, 0, true, TCMD_CREATE_DIR, 0x400, 0, 0, ReplyKind::ResultAsBptr,
         "ACTION_CREATE_DIR lock:00000400 name:'abc'"},
        {ACTION_EXAMINE_OBJECT, L, F, 0, 0, true, TCMD_EXAMINE, 0x400, 0x800, ACTION_EXAMINE_OBJECT,
         ReplyKind::Result, "ACTION_EXAMINE_OBJECT lock:00000400 fileinfoblock:00000800"},
        {ACTION_EXAMINE_NEXT, L, F, 0, 0, true, TCMD_EXAMINE, 0, 0x800, ACTION_EXAMINE_NEXT,
         ReplyKind::Result, "ACTION_EXAMINE_NEXT [lock:00000400] fileinfoblock:00000800"},
        {ACTION_DISK_INFO, F, 0, 0, 0, true, TCMD_INFO, 0, 0x800, 0, ReplyKind::InfoTrue,
         "ACTION_DISK_INFO info_block:00000800"},
        {ACTION_INFO, L, F, 0, 0, true, TCMD_INFO, 0x400, 0x800, 0, ReplyKind::InfoTrue,
         "ACTION_INFO lock:00000400 info_block:00000800"},
        {ACTION_FLUSH, 0x1234, 0, 0, 0, true, TCMD_FLUSH, 0x1234, 0, ACTION_FLUSH,
         ReplyKind::Result, "ACTION_FLUSH my_handle_ptr:00001234"},
        {ACTION_FLUSH_QUEUE, 0x1234, 0, 0, 0, true, TCMD_FLUSH, 0x1234, 0, ACTION_FLUSH_QUEUE,
         ReplyKind::Result, "ACTION_FLUSH_QUEUE my_handle_ptr:00001234"},
        {ACTION_COPY_CONTENT, 0x1234, 0x5678, 0x9000, 0, true, TCMD_COPY_CONTENT, 0x1234, 0x5678,
         0x9000, ReplyKind::Result, "ACTION_COPY_CONTENT from:00001234 to:00005678 range:00009000"},
        {ACTION_SET_COMMENT, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::True,
         "ACTION_SET_COMMENT (ignored)"},
        {ACTION_PARENT, L, 0, 0, 0, true, TCMD_PARENT, 0x400, 0, 0, ReplyKind::ResultAsBptr,
         "ACTION_PARENT lock:00000400"},
        {ACTION_INHIBIT, 1, 0, 0, 0, true, TCMD_INHIBIT, 0, 0, 0, ReplyKind::ResultNoError,
         "ACTION_INHIBIT"},
        {ACTION_SET_DATE, 0, L, n, 0x5000, true, TCMD_SET_DATE, 0x400, 0x5000, 0, ReplyKind::Result,
         "ACTION_SET_DATE lock:00000400 name:'abc' date:00005000 millis:0"},
        {ACTION_SAME_LOCK, L, F, 0, 0, true, TCMD_SAME_LOCK, 0x400, 0x800, 0, ReplyKind::Result,
         "ACTION_SAME_LOCK lock1:00000400 lock2:00000800"},
        {ACTION_READ, 0x1234, 0x5678, 100, 0, true, TCMD_READ, 0x1234, 0x5678, 100,
         ReplyKind::Result, "ACTION_READ my_handle_ptr:00001234 buffer:00005678 number:100"},
        {ACTION_WRITE, 0x1234, 0x5678, 7, 0, true, TCMD_WRITE, 0x1234, 0x5678, 7, ReplyKind::Result,
         "ACTION_WRITE my_handle_ptr:00001234 buffer:00005678 number:7"},
        {ACTION_FINDUPDATE, F, L, n, 0, true, TCMD_OPEN, 0x800, 0x400, 1004, ReplyKind::Result,
         "ACTION_FINDUPDATE handle:00000800 lock:00000400 name:'abc'"},
        {ACTION_FINDINPUT, F, L, n, 0, true, TCMD_OPEN, 0x800, 0x400, 1005, ReplyKind::Result,
         "ACTION_FINDINPUT handle:00000800 lock:00000400 name:'abc'"},
        {ACTION_FINDOUTPUT, F, 0, n, 0, true, TCMD_OPEN, 0x800, 0, 1006, ReplyKind::Result,
         "ACTION_FINDOUTPUT handle:00000800 lock:00000000 name:'abc'"},
        {ACTION_FINDUPDATE_SHARED, F, L, n, 0, true, TCMD_OPEN, 0x800, 0x400, 9004,
         ReplyKind::Result, "ACTION_FINDUPDATE_SHARED handle:00000800 lock:00000400 name:'abc'"},
        {ACTION_FINDINPUT_SHARED, F, L, n, 0, true, TCMD_OPEN, 0x800, 0x400, 9005,
         ReplyKind::Result, "ACTION_FINDINPUT_SHARED handle:00000800 lock:00000400 name:'abc'"},
        {ACTION_FINDOUTPUT_SHARED, F, 0, n, 0, true, TCMD_OPEN, 0x800, 0, 9006, ReplyKind::Result,
         "ACTION_FINDOUTPUT_SHARED handle:00000800 lock:00000000 name:'abc'"},
        {ACTION_END, 0x1234, 0, 0, 0, true, TCMD_CLOSE, 0x1234, 0, 0, ReplyKind::Result,
         "ACTION_END my_handle_ptr:00001234"},
        {ACTION_SEEK, 0x1234, -5, OFFSET_END, 0, true, TCMD_SEEK, 0x1234, -5, 1, ReplyKind::Result,
         "ACTION_SEEK my_handle_ptr:00001234 offset:-5 mode:1"},
        {ACTION_SET_FILE_SIZE, 0x1234, -5, OFFSET_END, 0, true, TCMD_SET_FILE_SIZE, 0x1234, -5, 1,
         ReplyKind::Result, "ACTION_SET_FILE_SIZE my_handle_ptr:00001234 offset:-5 mode:1"},
        {ACTION_FH_FROM_LOCK, F, L, 0, 0, true, TCMD_FH_FROM_LOCK, 0x800, 0x400, 0,
         ReplyKind::Result, "ACTION_FH_FROM_LOCK handle:00000800 lock:00000400"},
        {ACTION_IS_FILESYSTEM, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::True,
         "ACTION_IS_FILESYSTEM (YES)"},
        {ACTION_CHANGE_MODE, 1, L, -1, 0, true, TCMD_CHANGE_MODE, 1, 0x400, -1, ReplyKind::Result,
         "ACTION_CHANGE_MODE type:1 object:00000400 new_mode:-1"},
        {ACTION_COPY_DIR_FH, 0x1234, 0, 0, 0, true, TCMD_COPY_DIR_FH, 0x1234, 0, 0,
         ReplyKind::ResultAsBptr, "ACTION_COPY_DIR_FH my_handle_ptr:00001234"},
        {ACTION_PARENT_FH, 0x1234, 0, 0, 0, true, TCMD_PARENT_FH, 0x1234, 0, 0,
         ReplyKind::ResultAsBptr, "ACTION_PARENT_FH handle:00001234"},
        {ACTION_EXAMINE_ALL, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown,
         "ACTION_EXAMINE_ALL"},
        {ACTION_EXAMINE_FH, 0x1234, F, 0, 0, true, TCMD_EXAMINE_FH, 0x1234, 0x800, 0,
         ReplyKind::Result, "ACTION_EXAMINE_FH handle:00001234 fileinfoblock:00000800"},
        {ACTION_EXAMINE_ALL_END, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown,
         "ACTION_EXAMINE_ALL_END"},
        {ACTION_EXAMINEDATA, L, 0x5000, 0, 0, true, TCMD_EXAMINE_DATA, 0x400, 0x5000,
         ACTION_EXAMINEDATA, ReplyKind::Result,
         "ACTION_EXAMINEDATA lock:00000400 examinedata:00005000"},
        {ACTION_EXAMINEDATA_FH, 0x1234, 0x5000, 0, 0, true, TCMD_EXAMINE_DATA_FH, 0x1234, 0x5000, 0,
         ReplyKind::Result, "ACTION_EXAMINEDATA_FH my_handle_ptr:00001234 examinedata:00005000"},
        {ACTION_EXAMINEDATA_NEXT, L, 0x5000, 0, 0, true, TCMD_EXAMINE_DATA, 0, 0x5000,
         ACTION_EXAMINEDATA_NEXT, ReplyKind::Result,
         "ACTION_EXAMINEDATA_NEXT [lock:00000400] examinedata:00005000"},
        {ACTION_EXAMINEDATA_MANY, L, 0x5000, 64, 0, true, TCMD_EXAMINE_DATA, 64, 0x5000,
         ACTION_EXAMINEDATA_MANY, ReplyKind::Result,
         "ACTION_EXAMINEDATA_MANY [lock:00000400] examinedata:00005000 count:64"},
        {ACTION_ADD_NOTIFY, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown,
         "ACTION_ADD_NOTIFY *** UNSUPPORTED ***"},
        {ACTION_GET_DISK_FSSM, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown,
         "ACTION_GET_DISK_FSSM *** UNSUPPORTED ***"},
        {ACTION_FREE_DISK_FSSM, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown,
         "ACTION_FREE_DISK_FSSM *** UNSUPPORTED ***"},
        {ACTION_CHANGE_FILE_POSITION64, 0x1234, Q, OFFSET_END, 0, true, TCMD_CHANGE_POSITION64,
         0x1234, Q, 1, ReplyKind::Result,
         "ACTION_CHANGE_FILE_POSITION64 my_handle_ptr:00001234 position:5000000000 mode:1"},
        {ACTION_GET_FILE_POSITION64, 0x1234, 0x5000, 0, 0, true, TCMD_GET_POSITION64, 0x1234,
         0x5000, 0, ReplyKind::Result,
         "ACTION_GET_FILE_POSITION64 my_handle_ptr:00001234 into:00005000"},
        {ACTION_CHANGE_FILE_SIZE64, 0x1234, Q, OFFSET_BEGINNING, 0, true, TCMD_CHANGE_SIZE64,
         0x1234, Q, -1, ReplyKind::Result,
         "ACTION_CHANGE_FILE_SIZE64 my_handle_ptr:00001234 size:5000000000 mode:-1"},
        {ACTION_GET_FILE_SIZE64, 0x1234, 0x5000, 0, 0, true, TCMD_GET_SIZE64, 0x1234, 0x5000, 0,
         ReplyKind::Result, "ACTION_GET_FILE_SIZE64 my_handle_ptr:00001234 into:00005000"},
        {0, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown, "*** ACTION_UNKNOWN *** 0"},
        {9999, 0, 0, 0, 0, false, 0, 0, 0, 0, ReplyKind::NotKnown, "*** ACTION_UNKNOWN *** 9999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        DosPacket p;
        p.dp_Type = row.type;
        p.dp_Arg1 = row.a1;
        p.dp_Arg2 = row.a2;
        p.dp_Arg3 = row.a3;
        p.dp_Arg4 = row.a4;
        // Working space owned by the caller; the translation points into it, so both buffers must
        // outlive the use of out.
        char name1[512], name2[512];
        PacketTranslation out;
        TranslatePacket(&p, name1, name2, &out);
        EXPECT_EQ(row.reply, out.reply);
        EXPECT_EQ(row.command, out.hasCommand);
        EXPECT_EQ(row.log != nullptr, out.hasLog);
        if (row.log) {
            EXPECT_STREQ(row.log, out.logLine);
        }
        // Without a command there is no code and there are no arguments to compare.
        if (!row.command) continue;
        EXPECT_EQ(row.code, out.code);
        EXPECT_EQ(row.c1, out.arg1);
        // The address of name2 is known just here, so the table uses -1 as a mark for it. That
        // works as no row expects a real -1 in c2; the -1 of ACTION_CHANGE_MODE stands in c3.
        intptr_t expected2 = row.c2 == -1 ? reinterpret_cast<intptr_t>(name2) : row.c2;
        EXPECT_EQ(expected2, out.arg2);
        EXPECT_EQ(row.c3, out.arg3);
        // The actions whose packet carries a name. For the other commands text must be an empty
        // string, not a null pointer and not a remnant.
        bool names = row.type == ACTION_LOCATE_OBJECT || row.type == ACTION_DELETE_OBJECT ||
                     row.type == ACTION_RENAME_OBJECT || row.type == ACTION_REPLACE_OBJECT ||
                     row.type == ACTION_CREATE_DIR || row.type == ACTION_FINDUPDATE ||
                     row.type == ACTION_FINDINPUT || row.type == ACTION_FINDOUTPUT ||
                     row.type == ACTION_FINDUPDATE_SHARED || row.type == ACTION_FINDINPUT_SHARED ||
                     row.type == ACTION_FINDOUTPUT_SHARED || row.type == ACTION_SET_DATE ||
                     row.type == ACTION_SET_PROTECT;
        EXPECT_STREQ(names ? "abc" : "", out.text);
        if (row.type == ACTION_RENAME_OBJECT || row.type == ACTION_REPLACE_OBJECT) {
            EXPECT_STREQ("xy", name2);
        }
    }
    // The handler's table holds the actions above but the two unknown ones, row by
    // row in the same order: a new action comes with its case here.
    std::span<const ActionRow> table = ActionTable();
    // The last two rows, 0 and 9999, are unknown actions without a table entry. Asserting the size
    // first also keeps the index below within rows.
    ASSERT_EQ(std::size(rows) - 2, table.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(rows[i].type, table[i].action) << i;
}

// A parked command that waits for a named transfer is told once, when its
// wait reaches two seconds; one behind it on the same file (which has not run
// yet), or one that waits for nothing named, is not; the end of a wait told is
// told too. The one behind, once it has run and parked, is told of from its
// arrival.
TEST(ParkedWaits, AFirstParkedCommandIsToldOnceAfterTwoSeconds) {
    // Times are plain numbers handed in by the test, so no real waiting happens.
    DosPacket packets[4] = {};
    // Only the code is set; it is where the words "a read" and "a write" in the lines come from.
    PacketTranslation read, write;
    read.code = TCMD_READ;
    write.code = TCMD_WRITE;
    ParkedPackets parked;
    // File 1 has a read in front and a write behind it, file 2 a read that names nothing, and file
    // 3 a write that arrived a second later.
    parked.park(1, &packets[0], read, nullptr, "the download of 'big.raw'", 10.0);
    parked.park(1, &packets[1], write, nullptr, "", 10.5);
    parked.park(2, &packets[2], read, nullptr, "", 10.0);
    parked.park(3, &packets[3], write, nullptr, "the listing of 'Photos'", 11.0);
    struct Look {
        double now;
        std::vector<std::string> lines;
    } looks[] = {
        {11.9, {}}, {12.0, {"a read has waited 2 s for the download of 'big.raw'"}},
        {12.9, {}}, {13.1, {"a write has waited 2 s for the listing of 'Photos'"}},
        {30.0, {}},
    };
    // The limit is inclusive: the read parked at 10.0 is silent at 11.9 and told at 12.0. The
    // write parked at 11.0 has waited 1.9 s at 12.9 and 2.1 s at 13.1, which is printed as 2. At
    // 30.0 both have been told, so nothing comes.
    for (const Look& look : looks) EXPECT_EQ(look.lines, parked.longWaits(look.now)) << look.now;
    // Its end is told for a wait that was told, only.
    EXPECT_EQ("a read waited 20.5 s for the download of 'big.raw'", parked.waitEnded(1, 30.5));
    // This one has waited 20.5 s as well, but it names no transfer and so was never told.
    EXPECT_EQ("", parked.waitEnded(2, 30.5));
    // Takes the read away, which makes the write parked at 10.5 the first of file 1.
    parked.popFirst(1);
    // The write has not been told of, so there is no end to tell, although it is now in front.
    EXPECT_EQ("", parked.waitEnded(1, 30.5));
    // Being first is not enough: until the write has run and parked again it names nothing it
    // waits for.
    EXPECT_EQ(std::vector<std::string>{}, parked.longWaits(30.5));
    // Gives the wait its name but keeps the arrival time: at 30.5 the line says 20 s, counted from
    // 10.5, not from this call.
    parked.parkedAgain(1, "the download of 'big.raw'");
    EXPECT_EQ(std::vector<std::string>{"a write has waited 20 s for the download of 'big.raw'"},
              parked.longWaits(30.5));
    // Parking once more for the same transfer does not make the wait new, so the line is not
    // repeated.
    parked.parkedAgain(1, "the download of 'big.raw'");
    EXPECT_EQ(std::vector<std::string>{}, parked.longWaits(31));
}

// Uses the longest names a BCPL string can hold, then an empty one in the same buffers, to check
// both ends of the range.
TEST(Translation, LongNamesReachTheTaskWholeWhileTheLogLineIsCut) {
    // A length byte, 255 characters and a last zero that the static storage provides. The empty
    // name is a length byte of 0.
    alignas(4) static unsigned char a[257], b[257], empty[4] = {0};
    a[0] = b[0] = 255;
    std::memset(a + 1, 'a', 255);
    std::memset(b + 1, 'b', 255);
    DosPacket p;
    p.dp_Type = ACTION_RENAME_OBJECT;
    p.dp_Arg2 = MKBADDR(a);
    p.dp_Arg4 = MKBADDR(b);
    char name1[512], name2[512];
    PacketTranslation out;
    TranslatePacket(&p, name1, name2, &out);
    EXPECT_EQ(255u, std::strlen(out.text));
    EXPECT_EQ(255u, std::strlen(name2));
    // A 512-byte line less its NUL. The two names take 510 characters by themselves, so with the
    // labels around them the line must be cut.
    EXPECT_EQ(511u, std::strlen(out.logLine));
    p.dp_Type = ACTION_LOCATE_OBJECT;
    p.dp_Arg2 = MKBADDR(empty);
    // Reuses buffers that still hold 255 characters, so an empty name has to overwrite the old
    // text rather than leave it.
    TranslatePacket(&p, name1, name2, &out);
    EXPECT_STREQ("", out.text);
    // An empty name still shows its quotes in the log.
    EXPECT_NE(nullptr, std::strstr(out.logLine, "name:''"));
}

// --- the processes, with a back-end in memory ---

class Core : public ::testing::Test {
  protected:
    // Replaces process-wide hooks before a test mounts anything; TearDown puts them back, since
    // they would otherwise reach into the next test.
    void SetUp() override {
        // A fortieth of the 20000 microseconds that TearDown restores, so waits counted in ticks
        // pass quickly.
        SetTickDuration(std::chrono::microseconds(500));
        // The starting drive: a folder holding b.txt of 10 bytes, and a.txt of 1000 bytes in the
        // root. Several tests rely on these names and sizes.
        TestBackend::reset({{"f1", "Folder", "", true, 0},
                            {"a1", "a.txt", "", false, 1000},
                            {"b1", "b.txt", "f1", false, 10}});
        // Points settings and spool files to a temporary folder of this test, so nothing lands in
        // the folders of the user who runs it.
        MapSettingsFolder(settings.path());
        TestBackend::spoolFolder = settings / "cache";
        // Each mount makes a back-end of its own. What tests set up or look at is static in
        // TestBackend, so it can be read after the back-end is gone.
        SetBackendFactory([] { return std::make_unique<TestBackend>(); });
        SetLogSink([this](const char* line) {
            // Lines can come from the handler's threads while the test reads them.
            std::lock_guard<std::mutex> guard(logLock);
            logLines.push_back(line);
        });
    }
    void TearDown() override {
        // The hook may refer to a local of the test that has just ended.
        TestBackend::beforeUpload = nullptr;
        TestBackend::spoolFolder.clear();
        // The sink holds this fixture's address and must not outlive it.
        SetLogSink(nullptr);
        SetBackendFactory(nullptr);
        SetTickDuration(std::chrono::microseconds(20000));
    }
    std::vector<std::string> lines() {
        // Hands out a copy made under the lock, so the caller can index it while more lines are
        // being added.
        std::lock_guard<std::mutex> guard(logLock);
        return logLines;
    }
    std::mutex logLock;
    std::vector<std::string> logLines;
    TempDir settings;
};

// A packet put to a port without waiting for its reply, which comes to a port of
// the test's own.
class LatePacket {
  public:
    // Links message and packet both ways, as a DOS packet needs: the message's name field points
    // to the packet and dp_Link points back. These are addresses inside this object, so it must
    // not be copied or moved once built.
    LatePacket(MsgPort* replyPort, LONG action) {
        sp_.sp_Msg.mn_Node.ln_Name = reinterpret_cast<char*>(&sp_.sp_Pkt);
        sp_.sp_Msg.mn_ReplyPort = replyPort;
        sp_.sp_Pkt.dp_Link = &sp_.sp_Msg;
        sp_.sp_Pkt.dp_Port = replyPort;
        sp_.sp_Pkt.dp_Type = action;
    }
    // Returns at once. The object must stay alive until its reply has come back, because the port
    // queues the message itself and not a copy.
    void putTo(MsgPort* port) { PutMsg(port, &sp_.sp_Msg); }
    bool is(Message* m) const { return m == &sp_.sp_Msg; }
    const DosPacket& packet() const { return sp_.sp_Pkt; }

  private:
    StandardPacket sp_;
};

// Counts the messages queued at port.
size_t queued(MsgPort* port) {
    // Held for the whole walk, so that no message is linked in or taken out while the chain is
    // followed.
    std::lock_guard<std::mutex> guard(port->lock);
    size_t n = 0;
    for (Node* node = port->head; node != nullptr; node = node->ln_Succ) n++;
    return n;
}

// One mount taken from start-up to dismount, checking on the way which requests reach the task
// process, which are answered without it, and what state the die command leaves behind.
TEST_F(Core, ServesPacketsThroughTheTaskProcess) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    {
        DosList* list = LockDosList(LDF_VOLUMES | LDF_READ);
        ASSERT_NE(nullptr, list);
        EXPECT_NE(nullptr, FindDosEntry("GoogleDrive", LDF_VOLUMES));
        UnLockDosList(LDF_VOLUMES | LDF_READ);
    }
    ASSERT_FALSE(lines().empty());
    // A search allowed to match at position 0 alone, that is a prefix test; the task id after it
    // differs from run to run.
    EXPECT_EQ(0u, lines()[0].rfind("dos handler\n segment:00000000 task_id:", 0));

    // Written in another case than "Folder" and "b.txt", so the lookup has to ignore case.
    ScopedDosLock lock(*dos, dos->Lock(0, "folder/B.TXT", SHARED_LOCK));
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_EQ(0, lock.bptr() & ~(intptr_t(-1) >> 2)) << "a BPTR";
    FileInfoBlock fib;
    EXPECT_EQ(DOSTRUE, dos->Examine(lock.bptr(), &fib).res1);
    EXPECT_EQ(10, fib.fib_Size);

    // The number of log lines stands in for the number of commands: each one sent would add a
    // line.
    size_t before = lines().size();
    DosReply volume = dos->CurrentVolume();
    EXPECT_NE(0, volume.res1);
    EXPECT_EQ(before, lines().size()) << "no command, not even a log line";

    // An action number outside the table still gets a reply, and its log line is the newest one
    // when the call returns.
    DosReply unknown = dos->Packet(4711);
    EXPECT_EQ(DOSFALSE, unknown.res1);
    EXPECT_EQ(ERROR_ACTION_NOT_KNOWN, unknown.res2);
    EXPECT_EQ("*** ACTION_UNKNOWN *** 4711", lines().back());

    InfoData info;
    // Cleared first, so that the volume compared below must have been filled in by the call.
    info.id_VolumeNode = 0;
    EXPECT_EQ(DOSTRUE, dos->DiskInfo(&info).res1);
    EXPECT_EQ(volume.res1, info.id_VolumeNode);
    EXPECT_EQ(1048576, info.id_NumBlocks); // 1 GiB in blocks of 1024

    // Given back by hand before Inhibit, which is refused as long as a lock is outstanding.
    EXPECT_EQ(DOSTRUE, lock.unlock().res1);
    // The zero lock, which stands for the root, is accepted and needs no record to free.
    EXPECT_EQ(DOSTRUE, dos->UnLock(0).res1);
    EXPECT_EQ(DOSTRUE, dos->Inhibit(true).res1);

    // A name beginning with "@" goes to the control files first, then is located.
    DosReply control = dos->Lock(0, "@nothing", SHARED_LOCK);
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, control.res2);

    DosReply die = dos->Dismount();
    EXPECT_EQ(DOSTRUE, die.res1);
    LockDosList(LDF_VOLUMES | LDF_READ);
    EXPECT_EQ(nullptr, FindDosEntry("GoogleDrive", LDF_VOLUMES)) << "removed before the die reply";
    UnLockDosList(LDF_VOLUMES | LDF_READ);
    // With the task cleared, the device node no longer leads to a port that has gone.
    EXPECT_EQ(nullptr, dos->deviceNode()->dn_Task.load());
}

// A file past 4 GiB through the 64-bit and the 32-bit calls: the 64-bit ones
// carry every bit of sizes and positions, the 32-bit ones answer what fits, on
// any word size and byte order (make test-ppc runs this on 32-bit big-endian
// PowerPC, where a packet's arguments and results are 32 bits wide).
TEST_F(Core, SizesAndPositionsPastFourGigabytesKeepEveryBit) {
    constexpr int64_t kSize = 5000000000LL;
    // Replaces the drive made by SetUp; big.bin is the only entry left. Must come before the
    // mount.
    TestBackend::reset({{"g1", "big.bin", "", false, kSize}});
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    {
        ScopedDosLock lock(*dos, dos->Lock(0, "big.bin", SHARED_LOCK));
        ASSERT_TRUE(lock.ok()) << lock.error();
        ::ExamineData exd;
        ASSERT_EQ(DOSTRUE, dos->ExamineData(lock.bptr(), &exd).res1);
        EXPECT_EQ(kSize, exd.exd_FileSize);
        FileInfoBlock fib;
        ASSERT_EQ(DOSTRUE, dos->Examine(lock.bptr(), &fib).res1);
        // 5000000000 does not fit the 32-bit field, so it holds the largest value that does,
        // 2147483647, and not the low bits.
        EXPECT_EQ(INT32_MAX, fib.fib_Size);
    }
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos->Open(0, "big.bin", MODE_OLDFILE, &fh).ok());
    int64_t value = 0;
    ASSERT_EQ(DOSTRUE, dos->GetFileSize(fh, &value).res1);
    EXPECT_EQ(kSize, value);
    // Position 4999999990, which leaves 10 bytes before the end.
    ASSERT_EQ(DOSTRUE, dos->ChangeFilePosition(fh, kSize - 10, OFFSET_BEGINNING).res1);
    ASSERT_EQ(DOSTRUE, dos->GetFilePosition(fh, &value).res1);
    EXPECT_EQ(kSize - 10, value);
    uint8_t bytes[16] = {};
    // Asks for 16 bytes and gets 10: reading across the end gives a short count, not an error.
    ASSERT_EQ(10, dos->Read(fh, bytes, sizeof bytes).res1) << "the last 10 bytes";
    // The back-end fills each byte with the low 8 bits of its offset. 5000000000 is a multiple of
    // 256, so the bytes run from 246 to 255.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(static_cast<uint8_t>(kSize - 10 + i), bytes[i]) << "the byte at its offset";
    // Returns the position before the move, which the read had brought to 5000000000, hence the
    // capped result. The move itself is exact, as the 64-bit call shows next.
    DosReply seek = dos->Seek(fh, -20, OFFSET_END);
    EXPECT_EQ(INT32_MAX, seek.res1) << "the old position, as far as 32 bits hold it";
    ASSERT_EQ(DOSTRUE, dos->GetFilePosition(fh, &value).res1);
    EXPECT_EQ(kSize - 20, value);
    // Just 20 bytes are left, so moving 100 ahead would pass the end and is refused.
    seek = dos->Seek(fh, 100, OFFSET_CURRENT);
    EXPECT_EQ(-1, seek.res1);
    EXPECT_EQ(ERROR_SEEK_ERROR, seek.res2);
    ASSERT_EQ(DOSTRUE, dos->GetFilePosition(fh, &value).res1);
    EXPECT_EQ(kSize - 20, value) << "a refused seek leaves the position";
    dos->Close(fh);
}

// Fails start-up at two points, first at the sign-in and then at the query for the drive's
// details, with one flag set in each round. Either way nothing of the mount may be left.
TEST_F(Core, TaskProcessEndingDuringStartUpFailsTheMount) {
    for (bool auth : {true, false}) {
        TestBackend::failAuth = auth;
        TestBackend::failAbout = !auth;
        // Counted before the mount, so that one more afterwards shows the back-end was released by
        // the time Mount returned.
        int destroyed = TestBackend::destroyed;
        std::string error;
        auto dos = DosDevice::Mount(error);
        EXPECT_EQ(nullptr, dos);
        EXPECT_NE(std::string::npos, error.find("could not be mounted"));
        EXPECT_EQ(destroyed + 1, TestBackend::destroyed.load());
        LockDosList(LDF_VOLUMES | LDF_READ);
        EXPECT_EQ(nullptr, FindDosEntry("GoogleDrive", LDF_VOLUMES));
        UnLockDosList(LDF_VOLUMES | LDF_READ);
        // The handler's state is shared by the process, so a flag left set would mislead the next
        // mount.
        EXPECT_FALSE(TheHandlerState().taskReady.load());
    }
}

TEST_F(Core, BusyDosListRefusesQueuedPacketsAndGivesUpAfterAHundredAttempts) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    // The handler needs the DOS list to take its volume entry out. Holding it here keeps the
    // shutdown trying, which gives the packet below time to arrive.
    LockDosList(LDF_VOLUMES | LDF_WRITE); // held by this test through the shutdown
    // Read before the shutdown starts, because the device node loses its task during it.
    MsgPort* port = dos->deviceNode()->dn_Task;
    // On a thread of its own, since Packet returns only with the reply and this thread has to keep
    // the list locked meanwhile.
    std::thread dier([&] { dos->Packet(ACTION_DIE); });
    while (TheHandlerState().taskReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A packet that arrives during the shutdown is refused with 209.
    intptr_t res1 = DoPkt(port, ACTION_IS_FILESYSTEM);
    EXPECT_EQ(DOSFALSE, res1);
    EXPECT_EQ(ERROR_ACTION_NOT_KNOWN, IoErr());
    // The shutdown must be over before the entry is looked at, so that no further attempt can be
    // under way.
    dier.join();
    // After 100 attempts the entry was left in place.
    EXPECT_NE(nullptr, FindDosEntry("GoogleDrive", LDF_VOLUMES));
    // The shutdown left the entry behind, so the test unlinks and frees it while it still holds
    // the write lock. Otherwise later tests would find a volume named GoogleDrive.
    DosList* entry = FindDosEntry("GoogleDrive", LDF_VOLUMES);
    RemDosEntry(entry);
    FreeVolumeEntry(entry);
    UnLockDosList(LDF_VOLUMES | LDF_WRITE);
}

// Dismounts with one lock and one open file outstanding while a lock handler is listening. A
// thread plays that handler, notes what it is sent and answers each packet.
TEST_F(Core, DieHandsLocksFilesAndQueuedPacketsToTheLockHandler) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    DosReply lock = dos->Lock(0, "a.txt", SHARED_LOCK);
    ASSERT_TRUE(lock.ok());
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos->Open(0, "Folder/b.txt", ACTION_FINDINPUT, &fh).ok());
    // Kept now because the device node names another port during the hand-over.
    MsgPort* handlerPortSeen = dos->deviceNode()->dn_Task;

    struct Received {
        LONG type;
        intptr_t a1, a2;
    };
    std::vector<Received> received;
    // Tells the main thread that the port is public; dismounting earlier would find no lock
    // handler.
    std::atomic<bool> ready{false};
    std::atomic<MsgPort*> lockHandlerPort{nullptr}, deviceTaskDuringHandOver{nullptr};
    std::thread straggler;
    std::thread lockHandler([&] {
        MsgPort* port = CreateMsgPort();
        // The name under which the shutdown looks for a lock handler.
        AddPort(port, "dos_lock_handler_port");
        lockHandlerPort = port;
        ready = true;
        for (;;) {
            WaitPort(port);
            Message* m = GetMsg(port);
            // The packet hangs on the message's name field, the same link that LatePacket sets.
            auto* p = reinterpret_cast<DosPacket*>(m->mn_Node.ln_Name);
            received.push_back({p->dp_Type, p->dp_Arg1, p->dp_Arg2});
            // While the first packet is unanswered the handler is waiting in mid hand-over. This
            // is the moment to read the device's task and to send the extra packet to the old
            // port.
            if (received.size() == 1) {
                deviceTaskDuringHandOver = dos->deviceNode()->dn_Task.load();
                // While the hand-over runs, another packet reaches the handler.
                straggler = std::thread(
                    [handlerPortSeen] { DoPkt(handlerPortSeen, ACTION_IS_FILESYSTEM); });
                // Gives the new thread time to put its packet in the queue before the hand-over
                // goes on.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The forwarded packet is the last to come and ends the loop. It has to be answered
            // first, as its sender is blocked until then.
            if (p->dp_Type == ACTION_IS_FILESYSTEM) {
                ReplyPkt(p, DOSTRUE, 0);
                break;
            }
            ReplyPkt(p, DOSTRUE, 0);
        }
        RemPort(port);
        DeleteMsgPort(port);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(DOSTRUE, dos->Dismount().res1);
    // After this join the received list, which has no lock, can be read here.
    lockHandler.join();
    straggler.join();
    // In pool order: the lock on a.txt; then b.txt's lock (held by the open
    // file) and the open file; then the packet that was queued.
    ASSERT_EQ(4u, received.size());
    EXPECT_EQ(ACTION_LOCK_HANDOVER, received[0].type);
    // The first argument tells what is handed over: 1 for a lock, 2 for an open file.
    EXPECT_EQ(1, received[0].a1);
    // The client got a BPTR; the lock handler gets the address itself, four times that value.
    EXPECT_EQ(static_cast<intptr_t>(lock.res1) << 2, received[0].a2);
    EXPECT_EQ(1, received[1].a1);
    EXPECT_EQ(ACTION_LOCK_HANDOVER, received[2].type);
    EXPECT_EQ(2, received[2].a1);
    EXPECT_EQ(fh->fh_Arg1, received[2].a2);
    EXPECT_EQ(ACTION_IS_FILESYSTEM, received[3].type) << "queued packets are forwarded";
    EXPECT_EQ(lockHandlerPort.load(), deviceTaskDuringHandOver.load())
        << "the device names the lock handler while the hand-over runs";
    EXPECT_TRUE(TestBackend::uploads.empty()) << "the lock handler took the files over";
    // The file was handed over and not closed by the client, so its handle record is freed here.
    FreeDosRecord(fh);
}

TEST_F(Core, ScopedLockIsFreedWhenItsScopeEnds) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    {
        // Exclusive, so that the second request for the same file is certain to be refused.
        ScopedDosLock held(*dos, dos->Lock(0, "a.txt", EXCLUSIVE_LOCK));
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(DOSFALSE, dos->Inhibit(true).res1) << "a lock is outstanding";
        // A refused lock makes a valid object that carries the error and has nothing to free at
        // the end of the scope.
        ScopedDosLock refused(*dos, dos->Lock(0, "a.txt", EXCLUSIVE_LOCK));
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(ERROR_OBJECT_IN_USE, refused.error());
    }
    // Succeeds because leaving the scope gave the lock back, with no call to unlock.
    EXPECT_EQ(DOSTRUE, dos->Inhibit(true).res1);
}

TEST_F(Core, DieWithoutLockHandlerLeavesTheDeviceAlone) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    // The lock is deliberately not given back: the dismount has to cope with one that nobody takes
    // over.
    ASSERT_TRUE(dos->Lock(0, "a.txt", SHARED_LOCK).ok());
    EXPECT_EQ(nullptr, FindPort("dos_lock_handler_port"));
    EXPECT_EQ(DOSTRUE, dos->Dismount().res1);
    EXPECT_EQ(nullptr, dos->deviceNode()->dn_Task.load());
}

// Reads the shared records directly instead of through calls, since other programs may follow the
// same fields.
TEST_F(Core, VolumeEntryAndLockRecordsCarryTheirFields) {
    // Day, minute and tick differ, so swapped fields would show.
    const DateStamp mounted{14623, 754, 2800};
    SetDateStampClock([mounted] { return mounted; });
    std::string error;
    auto dos = DosDevice::Mount(error);
    // Put back before the assertion, so that a failed mount cannot leave the fixed clock to later
    // tests.
    SetDateStampClock(nullptr);
    ASSERT_TRUE(dos) << error;
    MsgPort* handlerPort = dos->deviceNode()->dn_Task.load();
    DosList* entry = BADDR<DosList>(dos->CurrentVolume().res1);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(DLT_VOLUME, entry->dol_Type);
    EXPECT_EQ(handlerPort, entry->dol_Task);
    EXPECT_EQ(0, entry->dol_Lock);
    EXPECT_EQ(0, entry->dol_LockList);
    EXPECT_EQ(ID_DOS_DISK, entry->dol_DiskType);
    EXPECT_EQ(mounted.ds_Days, entry->dol_VolumeDate.ds_Days);
    EXPECT_EQ(mounted.ds_Minute, entry->dol_VolumeDate.ds_Minute);
    EXPECT_EQ(mounted.ds_Tick, entry->dol_VolumeDate.ds_Tick);
    const auto* name = BADDR<unsigned char>(entry->dol_Name);
    ASSERT_NE(nullptr, name);
    // The length byte counts the characters alone. For the 11 letters of GoogleDrive, the NUL
    // checked below sits at index 12.
    EXPECT_EQ(11, name[0]);
    EXPECT_EQ("GoogleDrive", BcplChars(name));
    EXPECT_EQ(0, name[12]) << "a NUL after the characters";

    // A file in a folder, one in the root, and the root itself, whose title is the volume's name.
    // Both access modes occur.
    struct Case {
        const char* path;
        LONG access;
        const char* title;
    } cases[] = {{"Folder/b.txt", EXCLUSIVE_LOCK, "b.txt"},
                 {"a.txt", SHARED_LOCK, "a.txt"},
                 {"", SHARED_LOCK, "GoogleDrive"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedDosLock lock(*dos, dos->Lock(0, c.path, c.access));
        ASSERT_TRUE(lock.ok()) << lock.error();
        const FileLock* record = BADDR<FileLock>(lock.bptr());
        EXPECT_EQ(0, record->fl_Link);
        EXPECT_EQ(c.access, record->fl_Access);
        EXPECT_EQ(handlerPort, record->fl_Task);
        EXPECT_EQ(MKBADDR(entry), record->fl_Volume);
        // The key is the address of the node that the lock stands for, and it must be non-zero
        // before the next line follows it.
        ASSERT_NE(0, record->fl_Key);
        EXPECT_STREQ(c.title, reinterpret_cast<const CloudNode*>(record->fl_Key)->title.c_str());
    }
}

// The upload of a file left open waits in the task process, during the die
// command, until the test lets it go.
class HeldUpload {
  public:
    HeldUpload() {
        // The hook keeps this object's address, so the object must live until the last upload is
        // over. TearDown removes the hook.
        TestBackend::beforeUpload = [this](CloudNode*) {
            std::unique_lock<std::mutex> guard(lock_);
            started_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets release() in. The flag stays set, so a
            // release that comes before the upload starts is not lost.
            changed_.wait(guard, [this] { return released_; });
            // True lets the upload go ahead; false would make it fail, as the last test does.
            return true;
        };
    }
    // True once the upload started; false when the dismount ended without one.
    bool waitUntilStarted() {
        std::unique_lock<std::mutex> guard(lock_);
        // Either flag ends the wait. Without the second, a shutdown that uploaded nothing would
        // leave the test hanging.
        changed_.wait(guard, [this] { return started_ || ended_; });
        return started_;
    }
    void dismountEnded() {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    // All three are read and written under lock_, each goes from false to true once, and every
    // change is announced.
    bool started_ = false, released_ = false, ended_ = false;
};

// Holds the shutdown in the middle of an upload so that packets can be queued behind the die
// packet at a known moment, then checks their replies and the uploaded content.
TEST_F(Core, WithoutALockHandlerLatePacketsAreRefusedAndOpenWritersUploaded) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos->Open(0, "Folder/new.txt", ACTION_FINDOUTPUT, &fh).ok());
    // The file is written but not closed, so its content has not gone to the back-end when the
    // dismount begins.
    ASSERT_EQ(5, dos->Write(fh, "hello", 5).res1);
    MsgPort* handlerPort = dos->deviceNode()->dn_Task.load();
    MsgPort* replies = CreateMsgPort();
    LatePacket late[] = {{replies, ACTION_IS_FILESYSTEM}, {replies, ACTION_LOCATE_OBJECT}};

    HeldUpload held;
    DosReply die;
    std::thread dier([&] {
        die = dos->Dismount();
        // Reported after Dismount returned, whether or not an upload took place.
        held.dismountEnded();
    });
    // The die packet is being served: two packets arrive after it.
    bool uploading = held.waitUntilStarted();
    // The port is known to exist only while the shutdown is being held; otherwise it may be gone
    // already.
    if (uploading) {
        for (LatePacket& p : late) p.putTo(handlerPort);
        // Both still wait, because the handler takes no further packets while the die command
        // runs.
        EXPECT_EQ(2u, queued(handlerPort));
    }
    // Called in both cases, since the join below would not return while an upload is held.
    held.release();
    dier.join();
    // Checked after the join: leaving the test with a thread still joinable would end the whole
    // program.
    ASSERT_TRUE(uploading) << "the file left open was uploaded at the shutdown";

    EXPECT_EQ(DOSTRUE, die.res1);
    // Both were answered before the die packet.
    for (LatePacket& p : late) {
        SCOPED_TRACE(p.packet().dp_Type);
        // Takes a message without waiting. The replies must be there by now, as they were sent
        // before the die packet's own.
        Message* m = GetMsg(replies);
        ASSERT_NE(nullptr, m) << "every late packet is answered";
        EXPECT_TRUE(p.is(m)) << "in arrival order";
        EXPECT_EQ(DOSFALSE, p.packet().dp_Res1);
        // Not the error for an unknown action, which a packet gets when it arrives during a
        // shutdown held up by the DOS list.
        EXPECT_EQ(ERROR_DEVICE_NOT_MOUNTED, p.packet().dp_Res2);
    }
    // Compares the whole list, so a second upload of the same file would fail it too.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"new.txt", "hello"}}),
              TestBackend::uploads);
    EXPECT_TRUE(std::filesystem::is_empty(settings / "cache"))
        << "no spool file is left once the upload went through";
    DeleteMsgPort(replies);
    FreeDosRecord(fh);
}

// Makes the upload at shutdown fail and follows the log to the file, since the content must
// survive in the spool folder and the user must be told where.
TEST_F(Core, AWriterWhoseUploadFailsAtShutdownIsKeptWhereTheLogSays) {
    std::string error;
    auto dos = DosDevice::Mount(error);
    ASSERT_TRUE(dos) << error;
    std::filesystem::create_directories(settings / "cache");
    // Occupies the plain name, so the kept file needs another one. The stream is a temporary and
    // is closed at the end of the statement.
    std::ofstream(settings / "cache/notes.txt") << "an older copy";
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos->Open(0, "notes.txt", ACTION_FINDOUTPUT, &fh).ok());
    // 196615 bytes, three blocks of 64 KiB and 7 more, so a copy made in pieces has to get an
    // uneven last piece right.
    std::string content(3 * 65536 + 7, 'x');
    // Offset 70000 lies in the second block; the odd character shows blocks that were swapped or
    // written twice.
    content[70000] = 'y';
    ASSERT_EQ(static_cast<LONG>(content.size()),
              dos->Write(fh, content.data(), static_cast<LONG>(content.size())).res1);
    // Refuses each upload, which leaves the spool file as the only copy.
    TestBackend::beforeUpload = [](CloudNode*) { return false; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(DOSTRUE, dos->Dismount().res1);
    std::string log = testing::internal::GetCapturedStderr();
    size_t at = log.find("kept in ");
    ASSERT_NE(std::string::npos, at) << log;
    // The path is the rest of the line after "kept in ", which is 8 characters long.
    std::string kept = log.substr(at + 8, log.find('\n', at) - at - 8);
    // A prefix test with the final dot included: the kept file is named after the original with
    // something added, so it cannot be the older copy itself.
    EXPECT_EQ(0u, kept.rfind(settings / "cache/notes.txt.", 0)) << kept;
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_NE(std::string::npos, log.find("\"notes.txt\"")) << log;
    EXPECT_NE(std::string::npos, log.find(kept)) << log;
    EXPECT_NE(std::string::npos, log.find(std::to_string(content.size()) + " bytes")) << log;
    // The copy that was there before must be neither overwritten nor extended.
    std::ifstream older(settings / "cache/notes.txt");
    EXPECT_EQ("an older copy", std::string(std::istreambuf_iterator<char>(older), {}));
    // The handle was never closed by the client, so its record is still the test's to free.
    FreeDosRecord(fh);
}

} // namespace
