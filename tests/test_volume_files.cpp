// Reading, writing and changing the drive through the DOS client: file handles,
// export of documents, directory changes and the control files.
#include "dos/scoped_dos_lock.h"
#include "fuse/caller_rights.h"
#include "fuse/errno_map.h"
#include "fuse/open_ahead.h"
#include "platform/dos_time.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"
#include "support/test_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {

// Looks the file up by title and answers the marker "<missing>" when the emulator has no such
// file. An absent file therefore never compares equal to an empty one, so an expectation of ""
// proves that the file exists.
std::string contentOf(DriveFixture& f, const std::string& title) {
    std::string id = f.idOf(title);
    auto file = f.emulator.state().get(id);
    return file ? file->content() : "<missing>";
}

// Reads the whole file at path through the DOS client.
std::string readAll(DosDevice& dos, const char* path, LONG chunk = 4096) {
    FileHandle* fh = nullptr;
    DosReply r = dos.Open(0, path, ACTION_FINDINPUT, &fh);
    // Failures come back as text in angle brackets instead of failing the test here. The caller's
    // comparison with the expected content then fails and prints the DOS error number.
    if (!r.ok()) return "<open " + std::to_string(r.res2) + ">";
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    // Goes on until a read answers 0, the end of the file, so a reply shorter than chunk does not
    // cut the result. A negative res1 is an error and is kept apart from the end.
    for (;;) {
        DosReply n = dos.Read(fh, buffer.data(), chunk);
        if (n.res1 < 0) return "<read failed>";
        if (n.res1 == 0) break;
        out.append(buffer.data(), static_cast<size_t>(n.res1));
    }
    dos.Close(fh);
    return out;
}

// Writes 3 * 65536 + 12345 = 208953 bytes in pieces of 50000: four whole pieces and a last one of
// 8953. The pieces end at other places than multiples of 65536, so a write that spans two 64 KiB
// chunks is covered as well as one inside a chunk.
TEST(Files, NewFileWrittenInPiecesAcrossChunksReachesTheDrive) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    std::string data(3 * 65536 + 12345, '\0');
    // The shifted term sets neighbouring 64 KiB chunks apart: byte 0 is 0x00 while byte 65536 is
    // 0x80. With i * 31 alone every 256 bytes would look the same, and a chunk stored in its
    // neighbour's place would go unnoticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Documents/new.bin", ACTION_FINDOUTPUT, &fh).ok());
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Documents/new.bin", SHARED_LOCK).res2)
        << "a new file is found under its name from its open on, held by its writer";
    EXPECT_EQ("", f.idOf("new.bin")) << "it reaches the drive at its first commit";
    // Seek answers the position before the move, or -1 on failure, so a success from position 0
    // gives 0. Checking res2 as well tells this success from an error.
    DosReply seek = dos.Seek(fh, 0, OFFSET_END);
    EXPECT_EQ(0, seek.res1) << "the end of empty content is a valid position";
    EXPECT_EQ(0, seek.res2);
    for (size_t at = 0; at < data.size(); at += 50000) {
        LONG n = static_cast<LONG>(std::min<size_t>(50000, data.size() - at));
        ASSERT_EQ(n, dos.Write(fh, data.data() + at, n).res1);
        // Goes to the start and back to the end after the first piece. The second seek matters to
        // the data too: without it the next piece would overwrite the first instead of following
        // it.
        if (at == 0) {
            EXPECT_EQ(50000, dos.Seek(fh, 0, OFFSET_BEGINNING).res1) << "the previous position";
            EXPECT_EQ(0, dos.Seek(fh, 0, OFFSET_END).res1) << "the seek moved it to the start";
        }
    }
    EXPECT_EQ(DOSTRUE, dos.Close(fh).res1);
    EXPECT_EQ(data, contentOf(f, "new.bin"));
    // Asks for 70000 bytes at a time, more than 64 KiB, so that the reads cross chunk borders at
    // other offsets than the writes did.
    EXPECT_EQ(data, readAll(dos, "Documents/new.bin", 70000));
}

// The bridge's open of a listed file, sent behind the kernel's reply: the
// request that takes it gets the handle, which reads like any; an open the
// handler refuses answers its errno to every request that takes it; an open
// no thread of the pool began is sent by the request that needs it.
TEST(Files, AnOpenSentAheadGivesItsHandleOrItsErrnoToEveryRequest) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // Held exclusively (as a DOS client may hold it), a file opens for nobody.
    DosReply held = dos.Lock(0, "Photos/mountain.png", EXCLUSIVE_LOCK);
    // The exclusive lock has to be held before the cases run, since the "held exclusively" case
    // expects its errno from it. It is given back after the loop.
    ASSERT_TRUE(held.ok());
    struct Case {
        const char* name;
        const char* path;
        unsigned poolThreads;
        int error;
    } cases[] = {
        {"opened on the pool", "Readme.txt", 1, 0},
        {"sent by the request (no thread of the pool)", "Readme.txt", 0, 0},
        {"held exclusively", "Photos/mountain.png", 1, -DosErrorToErrno(ERROR_OBJECT_IN_USE)},
        {"gone", "missing.txt", 1, -ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own pool and OpenAhead, so no handle or errno carries over from the
        // case before. With 0 threads nothing can run the open that begin queues, and take has to
        // do it.
        PrefetchPool pool(c.poolThreads);
        OpenAhead open;
        open.begin(pool, dos, c.path, "cat");
        FileHandle* fh = nullptr;
        // Two takes follow one begin and a single Close follows both, so the second take must hand
        // out the handle of the first and not open the file again.
        EXPECT_EQ(c.error, open.take(fh));
        EXPECT_EQ(c.error, open.take(fh)) << "every later request gets the same";
        if (c.error != 0) {
            EXPECT_EQ(nullptr, fh);
            continue;
        }
        ASSERT_NE(nullptr, fh);
        std::string expected = contentOf(f, "Readme.txt");
        // One byte longer than the expected content, so that a file that came out too long would
        // show in the count instead of being cut to the right size by the buffer.
        std::string got(expected.size() + 1, '\0');
        DosReply n = dos.Read(fh, got.data(), static_cast<LONG>(got.size()));
        ASSERT_EQ(static_cast<intptr_t>(expected.size()), n.res1);
        got.resize(expected.size());
        EXPECT_EQ(expected, got);
        EXPECT_TRUE(dos.Close(fh).ok());
    }
    dos.UnLock(held.res1);
}

TEST(Files, OpenModesOnExistingAndMissingObjects) {
    DriveFixture f;
    // A document has no bytes of its own to replace, which is why the output and update opens
    // below expect ERROR_WRITE_PROTECTED. Its text is compared at the end to show that the refused
    // opens left it alone.
    std::string doc = f.emulator.state().add("Doc", emu::kDocumentMime, "", "text\n");
    DosDevice& dos = f.mount();
    std::string before = contentOf(f, "Readme.txt");
    struct Case {
        const char* path;
        LONG action, error;
    } cases[] = {{"Documents", ACTION_FINDINPUT, ERROR_OBJECT_WRONG_TYPE},
                 {"Documents", ACTION_FINDOUTPUT, ERROR_OBJECT_WRONG_TYPE},
                 {"Documents", ACTION_FINDUPDATE, ERROR_OBJECT_WRONG_TYPE},
                 {"Doc", ACTION_FINDOUTPUT, ERROR_WRITE_PROTECTED},
                 {"Doc", ACTION_FINDUPDATE, ERROR_WRITE_PROTECTED},
                 {"missing.txt", ACTION_FINDINPUT, ERROR_OBJECT_NOT_FOUND},
                 {"Readme.txt", ACTION_FINDUPDATE, 0},
                 {"missing.txt", ACTION_FINDUPDATE, 0}};
    f.emulator.clearRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.action));
        FileHandle* fh = nullptr;
        DosReply r = dos.Open(0, c.path, c.action, &fh);
        EXPECT_EQ(c.error == 0 ? DOSTRUE : DOSFALSE, r.res1);
        EXPECT_EQ(c.error, r.res2);
        // A refused open leaves fh null, so Close runs for the two opens that succeed, both of
        // them updates.
        if (fh != nullptr) {
            EXPECT_TRUE(dos.Close(fh).ok());
        }
    }
    EXPECT_EQ(before, contentOf(f, "Readme.txt")) << "an update without writes changes nothing";
    // The pattern needs an id after files/, so it matches uploads to files that exist. The
    // creation of missing.txt goes to the path without an id and is not counted here.
    EXPECT_TRUE(requestsTo(f.emulator, "/upload/drive/v2/files/*").empty())
        << "and uploads nothing to an existing file";
    ASSERT_NE("", f.idOf("missing.txt")) << "an update of a missing file makes it";
    // contentOf would answer "<missing>" for an absent file, so this shows a file that was made
    // with no bytes.
    EXPECT_EQ("", contentOf(f, "missing.txt"));
    EXPECT_EQ("text\n", f.emulator.state().get(doc)->content());
    // Inhibit serves as a leak check: it is expected to succeed when no handle or lock is
    // outstanding, so a refused open that kept its lock would be found here.
    EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1) << "no lock left behind";
}

// Follows one file through both ways of writing. Its id is taken before the mount and all later
// checks go through that id, so a solution that deletes the file and makes another of the same
// name would fail.
TEST(Files, OutputReplacesAndUpdateChangesAnExistingFileUnderItsId) {
    DriveFixture f;
    std::string id = f.idOf("Readme.txt");
    std::string parent = f.emulator.state().get(id)->parent;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT, &fh).ok());
    FileInfoBlock fib;
    // Examined before the first write, so the size of 0 comes from the open itself and not from
    // the new content.
    dos.ExamineFH(fh, &fib);
    EXPECT_EQ(0, fib.fib_Size) << "output empties the file at once";
    ASSERT_EQ(9, dos.Write(fh, "new text.", 9).res1);
    ASSERT_TRUE(dos.Close(fh).ok());
    auto file = f.emulator.state().get(id);
    EXPECT_EQ("new text.", file->content());
    EXPECT_EQ(2, file->revisions) << "a new revision of the same file";
    EXPECT_EQ(parent, file->parent);

    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDUPDATE, &fh).ok());
    // Moves from 0 to 4 and answers the old position, 0. Writing "TEXT" then covers bytes 4 to 7
    // of "new text." and leaves the handle at 8, the value that the next Seek answers.
    EXPECT_EQ(0, dos.Seek(fh, 4, OFFSET_BEGINNING).res1);
    ASSERT_EQ(4, dos.Write(fh, "TEXT", 4).res1);
    char back[9];
    EXPECT_EQ(8, dos.Seek(fh, 0, OFFSET_BEGINNING).res1) << "the handle stood after the write";
    EXPECT_EQ(9, dos.Read(fh, back, 9).res1) << "a writer reads what it wrote";
    EXPECT_EQ("new TEXT.", std::string(back, 9));
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_EQ("new TEXT.", f.emulator.state().get(id)->content());
    // The stored file is revision 1, the output open with its write made 2, and this update made
    // 3: one revision for each close that had something to commit.
    EXPECT_EQ(3, f.emulator.state().get(id)->revisions);
    EXPECT_EQ(id, f.idOf("Readme.txt"));
}

// Two ways to commit without closing, a flush of one handle and the flush packet for the whole
// volume. After each, the same handle writes on from where it stood.
TEST(Files, AFlushCommitsAndTheHandleGoesOn) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "log.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(6, dos.Write(fh, "first\n", 6).res1);
    f.emulator.clearRequests();
    EXPECT_TRUE(dos.Flush(fh).ok());
    EXPECT_EQ("first\n", contentOf(f, "log.txt"));
    // The count after the first flush is the baseline. The second flush may not raise it, since
    // nothing was written in between.
    size_t commits = f.emulator.requests().size();
    EXPECT_TRUE(dos.Flush(fh).ok());
    EXPECT_EQ(commits, f.emulator.requests().size()) << "nothing changed: nothing sent";
    ASSERT_EQ(7, dos.Write(fh, "second\n", 7).res1);
    EXPECT_TRUE(dos.Packet(ACTION_FLUSH).ok()) << "a flush without a handle commits every file";
    EXPECT_EQ("first\nsecond\n", contentOf(f, "log.txt"));
    ASSERT_TRUE(dos.Close(fh).ok());
    // The log holds the uploads of both flushes, the one on the handle and the one by packet.
    // Close adds none, because nothing was written after the packet.
    EXPECT_EQ(2u, requestsTo(f.emulator, "/upload/*").size()) << "one upload per change";
    EXPECT_TRUE(f.cachedFiles().empty()) << "the spool file went after the upload";
}

TEST(Files, WhatOpenFilesChangedIsCommittedAtShutdown) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "left open.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(4, dos.Write(fh, "kept", 4).res1);
    // Dismounts with the handle still open and never closed, so the commit can come from nothing
    // but the dismount.
    dos.Dismount();
    EXPECT_EQ("kept", contentOf(f, "left open.txt"));
    EXPECT_TRUE(f.cachedFiles().empty());
    // No Close ran for this handle, so its record is still there after the dismount and is freed
    // by hand.
    FreeDosRecord(fh);
}

// The content at each step: "0123456789", then "012abc6789" after the write at 3, "012ab" after
// the cut to 5, and "012ab" with three zero bytes after the extension. The handle is at 6 before
// the cut and at 5 after it.
TEST(Files, WritesSizesAndPositionsAnywhere) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "sizes.bin", ACTION_FINDUPDATE, &fh).ok());
    ASSERT_EQ(10, dos.Write(fh, "0123456789", 10).res1);
    EXPECT_TRUE(dos.ChangeFilePosition(fh, 3, OFFSET_BEGINNING).ok());
    ASSERT_EQ(3, dos.Write(fh, "abc", 3).res1);
    int64_t value = -1;
    EXPECT_TRUE(dos.GetFilePosition(fh, &value).ok());
    EXPECT_EQ(6, value);
    // SetFileSize answers the new size itself, or -1 on failure. ChangeFileSize, used below,
    // answers just success, so the size has to be read back with GetFileSize.
    EXPECT_EQ(5, dos.SetFileSize(fh, 5, OFFSET_BEGINNING).res1);
    EXPECT_TRUE(dos.GetFilePosition(fh, &value).ok());
    EXPECT_EQ(5, value) << "a position past the new end moves to it";
    EXPECT_TRUE(dos.ChangeFileSize(fh, 3, OFFSET_END).ok()) << "extended with zero bytes";
    EXPECT_TRUE(dos.GetFileSize(fh, &value).ok());
    EXPECT_EQ(8, value);
    struct Refused {
        int64_t position;
        LONG mode;
    } refused[] = {
        {9, OFFSET_BEGINNING}, {-1, OFFSET_BEGINNING}, {1, OFFSET_END}, {-9, OFFSET_CURRENT}};
    // The size is 8 and the position 5 here. The targets come to 9, -1, 9 and -4, all outside 0 to
    // 8. Position 8 itself, the end, is allowed.
    for (const Refused& r : refused) {
        DosReply reply = dos.ChangeFilePosition(fh, r.position, r.mode);
        EXPECT_EQ(DOSFALSE, reply.res1) << r.position << " " << r.mode;
        EXPECT_EQ(ERROR_SEEK_ERROR, reply.res2);
    }
    // Counted from position 5 this would be a size of -15. The failure shows as -1 in res1, where
    // a success would show the size.
    EXPECT_EQ(-1, dos.SetFileSize(fh, -20, OFFSET_CURRENT).res1);
    // Eight back from the end of an 8-byte file is position 0, so the read below gets the whole
    // file though it asks for 16 bytes. It also shows that the refused moves left the size alone.
    EXPECT_TRUE(dos.ChangeFilePosition(fh, -8, OFFSET_END).ok());
    char back[16];
    EXPECT_EQ(8, dos.Read(fh, back, 16).res1);
    // The length is given because the text holds zero bytes. Without it the string would stop at
    // the first one and compare just "012ab".
    EXPECT_EQ(std::string("012ab\0\0\0", 8), std::string(back, 8));
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_EQ(std::string("012ab\0\0\0", 8), contentOf(f, "sizes.bin"));

    FileHandle* reader = nullptr;
    ASSERT_TRUE(dos.Open(0, "sizes.bin", ACTION_FINDINPUT, &reader).ok());
    // Both calls that set a size are refused on a handle opened for input, even though the file
    // itself may be written. The size of 8 is checked on the drive afterwards.
    EXPECT_EQ(ERROR_WRITE_PROTECTED, dos.SetFileSize(reader, 0, OFFSET_BEGINNING).res2);
    EXPECT_EQ(ERROR_WRITE_PROTECTED, dos.ChangeFileSize(reader, 0, OFFSET_BEGINNING).res2);
    dos.Close(reader);
    EXPECT_EQ(8u, contentOf(f, "sizes.bin").size());
}

TEST(Files, ChangingPartOfAStoredFileFetchesItFirst) {
    DriveFixture f;
    std::string data(300000, '\0');
    // The shift adds one for every 4096 bytes, so blocks that lie near each other differ and a
    // part fetched from the wrong offset would show in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
    std::string id = f.emulator.state().add("part.bin", "application/octet-stream", "", data);
    DosDevice& dos = f.mount();
    // The cases run in order on one file and build on each other: the append expects the PATCH of
    // the write before it. The sizes go from 300000 to 300000, 300003 and 1000. Reordering the
    // cases means changing their expected contents.
    struct Case {
        const char* name;
        std::function<void(FileHandle*)> change;
        std::string expected;
    } cases[] = {
        {"a write in the middle",
         [&](FileHandle* fh) {
             // PATCH replaces the five bytes 100000 to 100004, so the expected content goes on
             // with the old data from 100005. The size stays the same.
             dos.ChangeFilePosition(fh, 100000, OFFSET_BEGINNING);
             dos.Write(fh, "PATCH", 5);
         },
         data.substr(0, 100000) + "PATCH" + data.substr(100005)},
        {"an append",
         [&](FileHandle* fh) {
             dos.ChangeFilePosition(fh, 0, OFFSET_END);
             dos.Write(fh, "END", 3);
         },
         data.substr(0, 100000) + "PATCH" + data.substr(100005) + "END"},
        {"a cut", [&](FileHandle* fh) { dos.SetFileSize(fh, 1000, OFFSET_BEGINNING); },
         data.substr(0, 1000)},
    };
    // A file added to the emulator starts at revision 1. The increment comes before the
    // comparison, so the three cases expect 2, 3 and 4.
    int revisions = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "part.bin", ACTION_FINDUPDATE, &fh).ok());
        c.change(fh);
        ASSERT_TRUE(dos.Close(fh).ok());
        EXPECT_EQ(c.expected, f.emulator.state().get(id)->content());
        EXPECT_EQ(++revisions, f.emulator.state().get(id)->revisions);
    }
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "part.bin", ACTION_FINDUPDATE, &fh).ok());
    // Cleared after the open, so that the count below covers just the change of size and the
    // close. The file is 1000 bytes long since the last case.
    f.emulator.clearRequests();
    EXPECT_EQ(1000, dos.SetFileSize(fh, 1000, OFFSET_BEGINNING).res1);
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_TRUE(f.emulator.requests().empty()) << "the same size: nothing fetched or sent";
}

// Covers a date set on a stored file, which goes to the drive at once, and one set on a file still
// being written, which has to wait. Without the wait the upload would give the file a new date and
// the one asked for would be lost.
TEST(Files, DatesAreKeptAndAPendingDateWaitsForTheCommit) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    DateStamp stamp{16000, 600, 1234}; // 2021-10-22 10:00:24.68
    // Minute 600 is 10:00, and 1234 ticks of a fiftieth of a second are 24.68 s, hence the .680 in
    // the drive's date.
    ASSERT_TRUE(dos.SetFileDate(0, "Readme.txt", &stamp).ok());
    EXPECT_EQ("2021-10-22T10:00:24.680Z",
              f.emulator.state().get(f.idOf("Readme.txt"))->modifiedDate);
    auto patch = requestsTo(f.emulator, "/drive/v2/files/*", "PATCH");
    ASSERT_EQ(1u, patch.size());
    // The Drive v2 API takes a modifiedDate from a patch when this parameter is set, so its
    // absence would leave the old rule in force and the date would not be the one sent.
    EXPECT_NE(std::string::npos, patch[0].query.find("setModifiedDate=true"));
    FileInfoBlock fib;
    {
        ScopedDosLock lock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
        dos.Examine(lock.bptr(), &fib);
    }
    EXPECT_EQ(16000, fib.fib_Date.ds_Days);
    EXPECT_EQ(600, fib.fib_Date.ds_Minute);
    // 24 whole seconds are 1200 ticks. The stamp had 1234, so the 34 ticks of the fraction do not
    // come back in the old examine.
    EXPECT_EQ(24 * 50, fib.fib_Date.ds_Tick) << "the drive's date, to the second";
    // The milliseconds of the packet's fifth argument replace the ticks'
    // fraction, and the 64-bit examine shows them.
    ASSERT_TRUE(dos.SetFileDate(0, "Readme.txt", &stamp, 981).ok());
    // The whole seconds still come from the ticks, 1234 / 50 = 24, and just the .680 gives way to
    // .981.
    EXPECT_EQ("2021-10-22T10:00:24.981Z",
              f.emulator.state().get(f.idOf("Readme.txt"))->modifiedDate);
    ExamineData exd;
    {
        ScopedDosLock lock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
        ASSERT_TRUE(dos.ExamineData(lock.bptr(), &exd).ok());
    }
    EXPECT_EQ(24 * 50, exd.exd_Date.ds_Tick);
    EXPECT_EQ(981, exd.exd_DateMillis);
    // The milliseconds have to lie in 0 to 999. The value just above and the one just below are
    // refused, and the date checked after the rename is still the one set before them.
    EXPECT_EQ(ERROR_BAD_NUMBER, dos.SetFileDate(0, "Readme.txt", &stamp, 1000).res2);
    EXPECT_EQ(ERROR_BAD_NUMBER, dos.SetFileDate(0, "Readme.txt", &stamp, -1).res2);
    ASSERT_TRUE(dos.Rename(0, "Readme.txt", 0, "Documents/Readme.txt").ok());
    EXPECT_EQ("2021-10-22T10:00:24.981Z",
              f.emulator.state().get(f.idOf("Readme.txt"))->modifiedDate)
        << "a move keeps the date";

    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "dated.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(4, dos.Write(fh, "data", 4).res1);
    DateStamp older{15000, 60, 0};
    // The file is named by its path while its writer has it open, and it is not on the drive yet.
    // The date therefore has to be found again through the open handle, as the examine below does.
    ASSERT_TRUE(dos.SetFileDate(0, "dated.txt", &older).ok());
    dos.ExamineFH(fh, &fib);
    EXPECT_EQ(15000, fib.fib_Date.ds_Days) << "the date shows before the commit";
    ASSERT_TRUE(dos.Close(fh).ok());
    auto dated = f.emulator.state().get(f.idOf("dated.txt"));
    EXPECT_EQ("data", dated->content());
    // 15000 days after 1 January 1978 is 26 January 2019, and minute 60 is one o'clock.
    EXPECT_EQ("2019-01-26T01:00:00.000Z", dated->modifiedDate) << "the commit kept the date";

    EXPECT_TRUE(dos.SetFileDate(0, "", &stamp).ok()) << "the root takes any date";
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.SetFileDate(0, "nothing", &stamp).res2);
    EXPECT_EQ(ERROR_REQUIRED_ARG_MISSING, dos.SetFileDate(0, "Documents/Readme.txt", nullptr).res2);
}

// The protection an examine shows for path: the 64-bit and the old form agree.
ULONG protectionAt(DosDevice& dos, const char* path) {
    // Examines one lock in both forms. A lock or examine that fails gives 0xFFFF, a value that
    // none of the tests expect, so a failure cannot pass for a protection of 0.
    ScopedDosLock lock(dos, dos.Lock(0, path, SHARED_LOCK));
    ExamineData exd;
    FileInfoBlock fib;
    if (!lock.ok() || !dos.ExamineData(lock.bptr(), &exd).ok() ||
        !dos.Examine(lock.bptr(), &fib).ok())
        return 0xFFFF;
    EXPECT_EQ(exd.exd_Protection, static_cast<ULONG>(fib.fib_Protection)) << path;
    return exd.exd_Protection;
}

// In the DOS protection bits of the owner, a set bit forbids: FIBF_EXECUTE shown means not
// executable, and 0 means everything is allowed. On the drive the sense is the other way round, an
// octal mode in which the execute bit allows.
TEST(Files, TheExecuteBitIsKeptOnTheDriveAsAPrivateProperty) {
    DriveFixture f;
    // What other mounts left: only a private cirrusvol.mode that is a mode
    // with the owner's execute bit makes a file executable.
    struct Kept {
        const char* title;
        const char* value;
        const char* visibility;
        ULONG shown;
    };
    // 755 and 0100 both hold the octal bit 0100, the owner's execute bit, and show 0. 644 lacks
    // it. A public property does not count, rwx is not a number, and 17755 lies above the highest
    // mode 7777, though it holds the bit too.
    const Kept kept[] = {
        {"entry-01.txt", "755", "PRIVATE", 0},
        {"entry-02.txt", "0100", "PRIVATE", 0},
        {"entry-03.txt", "644", "PRIVATE", FIBF_EXECUTE},
        {"entry-04.txt", "755", "PUBLIC", FIBF_EXECUTE},
        {"entry-05.txt", "rwx", "PRIVATE", FIBF_EXECUTE},
        {"entry-06.txt", "17755", "PRIVATE", FIBF_EXECUTE},
    };
    std::string error;
    for (const Kept& k : kept) {
        nlohmann::ordered_json members = {
            {"properties",
             {{{"key", "cirrusvol.mode"}, {"value", k.value}, {"visibility", k.visibility}}}}};
        // Staged before the mount, so that the volume meets these properties as something already
        // stored and not as a change of its own.
        ASSERT_TRUE(f.emulator.state().stage(f.idOf(k.title), members, error)) << error;
    }
    DosDevice& dos = f.mount();
    for (const Kept& k : kept)
        EXPECT_EQ(k.shown, protectionAt(dos, (std::string("Forty/") + k.title).c_str())) << k.title;
    EXPECT_EQ(FIBF_EXECUTE, protectionAt(dos, "Readme.txt"));
    EXPECT_EQ(0u, protectionAt(dos, "Documents")) << "folders allow everything";

    // Reads the property from the emulator's state and not through the volume, so it shows what
    // was really stored. A public property of the same key is passed over.
    auto modeOf = [&](const char* title) {
        auto file = f.emulator.state().get(f.idOf(title));
        for (const emu::FileProperty& p : file->properties)
            if (p.key == "cirrusvol.mode" && p.visibility == "PRIVATE") return p.value;
        return std::string("<none>");
    };
    std::string date = f.emulator.state().get(f.idOf("Readme.txt"))->modifiedDate;
    ASSERT_TRUE(dos.SetProtection(0, "Readme.txt", 0).ok());
    EXPECT_EQ("755", modeOf("Readme.txt"));
    EXPECT_EQ(date, f.emulator.state().get(f.idOf("Readme.txt"))->modifiedDate)
        << "a change of mode keeps the date";
    EXPECT_EQ(0u, protectionAt(dos, "Readme.txt"));
    // Only the execute bit counts: the others change nothing and ask nothing.
    ASSERT_TRUE(dos.SetProtection(0, "Readme.txt", 0xF0 | 0x1 | 0x4 | 0x8).ok());
    // The value set on Readme.txt above is 0xFD, which has every low bit but FIBF_EXECUTE (0x2).
    // The file stays executable, as it already was, so there is nothing to send.
    ASSERT_TRUE(dos.SetProtection(0, "Documents", FIBF_EXECUTE).ok());
    EXPECT_EQ(0u, protectionAt(dos, "Documents"));
    // The one PATCH is the change to 0 above. Neither the bits that do not count nor the execute
    // bit on a folder added another.
    EXPECT_EQ(1u, requestsTo(f.emulator, "/drive/v2/files/*", "PATCH").size());
    ASSERT_TRUE(dos.SetProtection(0, "Readme.txt", FIBF_EXECUTE).ok());
    EXPECT_EQ("644", modeOf("Readme.txt"));
    EXPECT_EQ(FIBF_EXECUTE, protectionAt(dos, "Readme.txt"));

    // A file made executable before it reached the drive is created with the bit.
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "tool", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(4, dos.Write(fh, "#!sh", 4).res1);
    // The file is not on the drive yet, so there is no id to patch. The bit waits with the open
    // file, shows in the examine at once, and goes along with the creation at the close.
    ASSERT_TRUE(dos.SetProtection(0, "tool", 0).ok());
    ExamineData open;
    ASSERT_TRUE(dos.ExamineDataFH(fh, &open).ok());
    EXPECT_EQ(0u, open.exd_Protection);
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_EQ("755", modeOf("tool"));
    // Both are the changes of Readme.txt, to executable and back. The property of tool came with
    // its creation and needed no request of its own.
    EXPECT_EQ(2u, requestsTo(f.emulator, "/drive/v2/files/*", "PATCH").size());

    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.SetProtection(0, "nothing", 0).res2);
    f.emulator.addFaults(R"({"path": "/drive/v2/files/*", "method": "PATCH", "status": 403,
                            "reason": "insufficientFilePermissions"})",
                         error);
    EXPECT_FALSE(dos.SetProtection(0, "tool", FIBF_EXECUTE).ok());
    // The bit may change in the volume's own view after the drive has agreed and not before, or
    // this examine would show a state that the drive does not have.
    EXPECT_EQ(0u, protectionAt(dos, "tool")) << "a refused change shows nothing changed";
}

TEST(Files, SizesBeyond32BitsInExamineSeekAndReads) {
    DriveFixture f;
    std::string id = f.emulator.state().add("huge.bin", "application/octet-stream", "", "small");
    std::string error;
    // Just the reported size is set to 5000000000. The stored content remains the five bytes of
    // "small", which is why the read below is judged by the range it asks for and not by its
    // bytes.
    ASSERT_TRUE(f.emulator.state().stage(id, {{"fileSize", "5000000000"}}, error)) << error;
    DosDevice& dos = f.mount();
    ScopedDosLock lock(dos, dos.Lock(0, "huge.bin", SHARED_LOCK));
    FileInfoBlock fib;
    dos.Examine(lock.bptr(), &fib);
    EXPECT_EQ(INT32_MAX, fib.fib_Size) << "the 32-bit examine is clamped";
    auto exd = std::make_unique<ExamineData>();
    ASSERT_TRUE(dos.ExamineData(lock.bptr(), exd.get()).ok());
    EXPECT_EQ(5000000000LL, exd->exd_FileSize);
    EXPECT_STREQ("huge.bin", exd->exd_Name);
    EXPECT_EQ(ST_FILE, exd->exd_Type);

    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "huge.bin", ACTION_FINDINPUT, &fh).ok());
    int64_t value = 0;
    EXPECT_TRUE(dos.GetFileSize(fh, &value).ok());
    EXPECT_EQ(5000000000LL, value);
    EXPECT_TRUE(dos.ChangeFilePosition(fh, 4500000000LL, OFFSET_BEGINNING).ok());
    // The old position, 4500000000, does not fit the 32-bit reply and is clamped to INT32_MAX. The
    // position is then set again with the 64-bit call, so the read below starts from a known
    // place.
    EXPECT_EQ(INT32_MAX, dos.Seek(fh, 0, OFFSET_CURRENT).res1) << "the 32-bit answer is clamped";
    EXPECT_TRUE(dos.ChangeFilePosition(fh, 4500000000LL, OFFSET_BEGINNING).ok());
    f.emulator.clearRequests();
    char buffer[10];
    dos.Read(fh, buffer, 10);
    auto reads = requestsTo(f.emulator, "/docs/securesc/*");
    ASSERT_EQ(1u, reads.size());
    // The last byte is 4500000000 + 10 + 65536 - 1 = 4500065545, since both ends of an HTTP range
    // are included.
    EXPECT_EQ("bytes=4500000000-4500065545", headerOf(reads[0], "Range"))
        << "the ten bytes asked for and 64 KiB more: a read out of sequence";
    dos.Close(fh);
}

// Walks one folder twice through the same lock, first entry by entry, then in batches, and expects
// the same names and sizes in the same order.
TEST(Files, ManyEntriesAtOnceAreTheEntriesOneByOne) {
    DriveFixture f;
    std::string folder = f.emulator.state().add("Five", emu::kFolderMime, "");
    for (int i = 1; i <= 5; ++i)
        f.emulator.state().add("e" + std::to_string(i), "text/plain", folder, std::string(i, 'x'));
    DosDevice& dos = f.mount();
    ScopedDosLock lock(dos, dos.Lock(0, "Five", SHARED_LOCK));
    std::vector<std::pair<std::string, int64_t>> single, batched;
    auto exd = std::make_unique<ExamineData>();
    // An examine of the folder itself has to come first: it sets up the walk that ExamineDataNext
    // goes on with.
    ASSERT_TRUE(dos.ExamineData(lock.bptr(), exd.get()).ok());
    while (dos.ExamineDataNext(lock.bptr(), exd.get()).ok())
        single.emplace_back(exd->exd_Name, exd->exd_FileSize);
    // Batches of two: 2, 2, 1, then the end.
    std::vector<ExamineData> many(2);
    // Examining the folder again takes the walk back to its start. Without this the batches would
    // begin at the end that the first walk reached.
    ASSERT_TRUE(dos.ExamineData(lock.bptr(), many.data()).ok());
    // A batch of no entries is an error and not an empty success. It does not move the walk, since
    // all five entries still arrive below.
    EXPECT_EQ(ERROR_BAD_NUMBER, dos.ExamineDataMany(lock.bptr(), many.data(), 0).res2);
    std::vector<LONG> counts;
    for (;;) {
        // A positive res1 is the number of entries filled in. The last batch fills one of the two
        // slots, so the loop below may read no further than res1: the second slot still holds an
        // entry of the batch before.
        DosReply r = dos.ExamineDataMany(lock.bptr(), many.data(), 2);
        if (r.res1 <= 0) {
            EXPECT_EQ(ERROR_NO_MORE_ENTRIES, r.res2);
            break;
        }
        counts.push_back(static_cast<LONG>(r.res1));
        for (LONG i = 0; i < r.res1; ++i)
            batched.emplace_back(many[i].exd_Name, many[i].exd_FileSize);
    }
    EXPECT_EQ(5u, single.size());
    EXPECT_EQ(single, batched);
    EXPECT_EQ((std::vector<LONG>{2, 2, 1}), counts);
}

// Checks what the 64-bit examine adds over the 32-bit block: names longer than the block can hold,
// and a size of -1 that tells a folder from an empty file.
TEST(Files, ExamineDataWalksAFolderWithWholeNames) {
    DriveFixture f;
    std::string folder = f.emulator.state().add("Long", emu::kFolderMime, "");
    std::string longName(200, 'n');
    f.emulator.state().add(longName, "text/plain", folder, "12345");
    f.emulator.state().add("sub", emu::kFolderMime, folder);
    DosDevice& dos = f.mount();
    ScopedDosLock lock(dos, dos.Lock(0, "Long", SHARED_LOCK));
    auto exd = std::make_unique<ExamineData>();
    ASSERT_TRUE(dos.ExamineData(lock.bptr(), exd.get()).ok());
    EXPECT_EQ(ST_USERDIR, exd->exd_Type);
    EXPECT_EQ(-1, exd->exd_FileSize);
    std::vector<std::pair<std::string, int64_t>> entries;
    while (dos.ExamineDataNext(lock.bptr(), exd.get()).ok())
        entries.emplace_back(exd->exd_Name, exd->exd_FileSize);
    // The loop has already met the end once. Asking again gives the same error and does not start
    // the walk over.
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, dos.ExamineDataNext(lock.bptr(), exd.get()).res2);
    ASSERT_EQ(2u, entries.size());
    EXPECT_GE(entries[0].first.size(), 100u) << "no cut at the 32-bit block's 107 bytes";
    // The entry's name must be a beginning of the long name. It need not be all 200 bytes, so a
    // bound of the record above 100 bytes is allowed.
    EXPECT_EQ(0u, longName.find(entries[0].first));
    EXPECT_EQ(5, entries[0].second);
    EXPECT_EQ((std::pair<std::string, int64_t>{"sub", -1}), entries[1]);
}

TEST(Files, ReadersSideBySideAndAtTheEnd) {
    DriveFixture f;
    std::string thousand(1000, '\0');
    // 251 is a prime that shares no factor with the usual power-of-two block sizes, so data taken
    // from a neighbouring block does not look the same.
    for (int i = 0; i < 1000; ++i) thousand[i] = static_cast<char>(i % 251);
    f.emulator.state().add("k.bin", "application/octet-stream", "", thousand);
    DosDevice& dos = f.mount();
    FileHandle *a = nullptr, *b = nullptr;
    ASSERT_TRUE(dos.Open(0, "k.bin", ACTION_FINDINPUT, &a).ok());
    ASSERT_TRUE(dos.Open(0, "k.bin", ACTION_FINDINPUT, &b).ok());
    char x[100], y[100];
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    // Moves b alone. That a goes on at 10 in its next read shows that each handle keeps its own
    // position on the shared file.
    EXPECT_EQ(0, dos.Seek(b, 950, OFFSET_BEGINNING).res1);
    f.emulator.clearRequests();
    // From 950 there are 50 bytes left of 1000, so a read of 100 comes back short. That is no
    // error; the end is told by the 0 of the read after it.
    EXPECT_EQ(50, dos.Read(b, y, 100).res1);
    EXPECT_EQ(0, std::memcmp(y, thousand.data() + 950, 50));
    // At most one download: the content cache may already hold what a fetched.
    size_t asked = f.emulator.requests().size();
    EXPECT_LE(asked, 1u);
    EXPECT_EQ(0, dos.Read(b, y, 100).res1);
    EXPECT_EQ(asked, f.emulator.requests().size()) << "the read at the end makes no request";
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 10, 10));
    // The handle stands at 20 after two reads of 10. Both refused seeks answer -1 and leave it
    // there, as the old position answered by the third one shows.
    EXPECT_EQ(-1, dos.Seek(a, 50, OFFSET_END).res1) << "past the end";
    EXPECT_EQ(-1, dos.Seek(a, -5, OFFSET_BEGINNING).res1) << "before the start";
    EXPECT_EQ(20, dos.Seek(a, 0, OFFSET_BEGINNING).res1) << "the position stayed";
    // From the current position, forwards and back.
    EXPECT_EQ(0, dos.Seek(a, 100, OFFSET_CURRENT).res1);
    // The position goes 0, 100, 150, then 160 after the read, 130 after the step back, and 140
    // after the next read. Each Seek answers the value before its own move.
    EXPECT_EQ(100, dos.Seek(a, 50, OFFSET_CURRENT).res1);
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 150, 10));
    EXPECT_EQ(160, dos.Seek(a, -30, OFFSET_CURRENT).res1);
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 130, 10));
    EXPECT_EQ(-1, dos.Seek(a, -500, OFFSET_CURRENT).res1);
    EXPECT_EQ(140, dos.Seek(a, 0, OFFSET_CURRENT).res1) << "not below the start";
    char w = 'w';
    DosReply refused = dos.Write(a, &w, 1);
    // A refused write answers 0 bytes here, where reads and seeks answer -1, so a caller has to
    // look at res2 for the reason.
    EXPECT_EQ(0, refused.res1);
    EXPECT_EQ(ERROR_WRITE_PROTECTED, refused.res2) << "a read handle takes no bytes";
    dos.Close(a);
    dos.Close(b);
}

// The reply to a failed download has a body as well. Handing it to the reader as file content
// would look like a short, successful read, so the read has to answer -1.
TEST(Files, DownloadErrorsNeverArriveAsContent) {
    DriveFixture f;
    // A file each: what one read brought stays in the content cache.
    for (const char* name : {"e401.txt", "e500.txt"})
        f.emulator.state().add(name, "text/plain", "", std::string(76, 'e'));
    DosDevice& dos = f.mount();
    for (int status : {401, 500}) {
        std::string name = "e" + std::to_string(status) + ".txt";
        emu::Fault fault;
        fault.pattern = "/docs/securesc/*";
        fault.status = status;
        fault.times = 0; // the repeat (after renewing the token for a 401) fails too
        f.emulator.addFault(fault);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, name.c_str(), ACTION_FINDINPUT, &fh).ok());
        char buffer[100];
        EXPECT_EQ(-1, dos.Read(fh, buffer, 100).res1) << status;
        f.emulator.clearFaults();
        // Asking for 100 bytes and getting all 76 proves that the failed read neither moved the
        // position nor left part of a body behind.
        EXPECT_EQ(76, dos.Read(fh, buffer, 100).res1) << "the position did not move";
        dos.Close(fh);
    }
}

TEST(Files, DocumentsExportInTheChosenFormat) {
    DriveFixture f;
    std::string three = f.emulator.state().add("Three", emu::kDocumentMime, "", "three formats\n");
    f.emulator.state().setExportFormats(three, {"docx", "odt", "pdf"});
    DosDevice& dos = f.mount();
    // Requester buttons count from 1 at the left, and the rightmost is 0. With docx, odt and pdf
    // the numbers are 1, 2 and 0, so this answer picks pdf and the later 2 picks odt.
    f.requesters->answer(0); // the rightmost button
    std::string pdf = readAll(dos, "Three");
    EXPECT_EQ(0u, pdf.find("%PDF-1.4"));
    auto shown = f.requesters->shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Export file", shown[0].title);
    EXPECT_EQ("Please choose the desired export format", shown[0].text);
    EXPECT_EQ((std::vector<std::string>{"docx", "odt", "pdf"}), shown[0].buttons);
    f.requesters->answer(2);
    // The export starts with the four-byte signature of a ZIP file followed by the format's name,
    // 4 + 3 = 7 bytes. The format follows the new answer and not the one given for the earlier
    // open.
    EXPECT_EQ(0u, readAll(dos, "Three").find(std::string("PK\x03\x04odt", 7)))
        << "opening again asks again";
    EXPECT_EQ("A short memo with a single export format.\n", readAll(dos, "Memo"));
    EXPECT_EQ(2u, f.requesters->shown().size()) << "one link: no requester";
    // While a document is exported by one handle, another input open is refused.
    FileHandle *a = nullptr, *b = nullptr;
    ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &a).ok());
    // The second handle could ask for another format, so two exports of one document are not read
    // side by side. Plain files have no such limit.
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Open(0, "Memo", ACTION_FINDINPUT, &b).res2);
    dos.Close(a);
}

TEST(Files, AnExportIsKeptInTheContentCacheByFormatAndDate) {
    DriveFixture f;
    std::string three = f.emulator.state().add("Three", emu::kDocumentMime, "", "three formats\n");
    f.emulator.state().setExportFormats(three, {"docx", "odt", "pdf"});
    DosDevice& dos = f.mount();
    const std::string memo = "A short memo with a single export format.\n";
    EXPECT_EQ(memo, readAll(dos, "Memo"));
    // Drops the first export of Memo from the log. The count of 2 at the end is therefore made up
    // of the two formats of Three alone.
    f.emulator.clearRequests();
    EXPECT_EQ(memo, readAll(dos, "Memo"));
    EXPECT_TRUE(requestsTo(f.emulator, "/feeds/download/*").empty()) << "read again: no export";
    f.requesters->answer(0);
    EXPECT_EQ(0u, readAll(dos, "Three").find("%PDF-1.4"));
    f.requesters->answer(2);
    EXPECT_EQ(0u, readAll(dos, "Three").find(std::string("PK\x03\x04odt", 7)))
        << "another format is another export";
    EXPECT_EQ(2u, requestsTo(f.emulator, "/feeds/download/*").size());
}

// An export larger than export_max_size is not read: the read fails with
// "too large" (EFBIG on Linux) after one request, and nothing is kept.
TEST(Files, AnExportLargerThanTheBoundIsNotRead) {
    // The text is 42 bytes long with its line end, and the cases sit right at that border: a bound
    // of 42 still lets it through, 41 does not. An empty setting stands for the default bound.
    const std::string memo = "A short memo with a single export format.\n";
    struct Case {
        const char* bound;
        LONG error; // of the first read; 0: it reads the memo
    } cases[] = {{"", 0}, {"42", 0}, {"41", ERROR_OBJECT_TOO_LARGE}, {"1", ERROR_OBJECT_TOO_LARGE}};
    ASSERT_EQ(42u, memo.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        // A fixture for each case, because the bound has to be in the configuration before the
        // mount. It also keeps an export that one case cached from serving the next.
        DriveFixture f;
        f.config.exportMaxSize = c.bound;
        DosDevice& dos = f.mount();
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &fh).ok());
        f.emulator.clearRequests();
        char buffer[100];
        DosReply r = dos.Read(fh, buffer, 100);
        if (c.error == 0) {
            // A failed read gives -1, which as an unsigned length would be enormous. Taking 0
            // instead makes the comparison fail with an empty text.
            EXPECT_EQ(memo, std::string(buffer, static_cast<size_t>(std::max<LONG>(0, r.res1))));
        } else {
            EXPECT_EQ(-1, r.res1);
            EXPECT_EQ(c.error, r.res2);
            EXPECT_EQ(EFBIG, DosErrorToErrno(static_cast<LONG>(r.res2)));
            // A second try would bring the same oversized export, so this failure is final, unlike
            // a cut transfer, which is worth repeating.
            EXPECT_EQ(1u, f.emulator.requests().size()) << "not repeated";
        }
        dos.Close(fh);
    }
}

// The regular files directly in folder, each as its size, by name.
std::map<std::string, uintmax_t> filesIn(const std::filesystem::path& folder) {
    std::map<std::string, uintmax_t> out;
    // With an error code the iterator does not throw when the folder does not exist but is at its
    // end at once, so a folder never made counts as empty. The .lock file is left out because it
    // is not content.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().filename() != ".lock")
            out[entry.path().filename().string()] = entry.file_size();
    return out;
}

// The export of a document whose exports the emulator made bytes long: its
// rendering, then the emulator's filler line repeated.
std::string paddedExport(const std::string& rendered, size_t bytes) {
    const std::string filler = "filler of a large export\n";
    // The filler is picked by the position in the whole export, not from the start of the filler.
    // After the 42 bytes of the memo the first one is 42 % 25 = 17, so the padding begins in the
    // middle of the line, with " export".
    std::string out = rendered.substr(0, bytes);
    for (size_t p = out.size(); p < bytes; ++p) out += filler[p % filler.size()];
    return out;
}

// An export is written to disk as it arrives and read from there: in the
// content cache when it takes it, else in a spool file of exports/ that lives
// as long as its handle.
TEST(Files, AnExportIsSpooledToDiskAndReadFromThere) {
    const size_t bytes = 3 << 20;
    const std::string whole = paddedExport("A short memo with a single export format.\n", bytes);
    // The export is 3 MiB. The default cap has room for it, a cap of 0 keeps nothing, and 1M is
    // too small for this one export. The last two take the way through a spool file.
    struct Case {
        const char* cap; // cache_max_size
        bool cached;     // the content cache takes the export
    } cases[] = {{"", true}, {"0", false}, {"1M", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cache_max_size=") + c.cap);
        DriveFixture f;
        f.config.cacheMaxSize = c.cap;
        ASSERT_TRUE(f.emulator.state().setExportBytes(f.idOf("Memo"), bytes));
        DosDevice& dos = f.mount();
        const std::filesystem::path exports = f.config.cacheDir + "/exports";
        const std::filesystem::path content = f.config.cacheDir + "/content";
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &fh).ok());
        std::string got(bytes, '\0');
        const LONG piece = 1 << 20;
        for (size_t at = 0; at < bytes; at += piece)
            ASSERT_EQ(piece, dos.Read(fh, got.data() + at, piece).res1) << at;
        EXPECT_EQ(0, dos.Read(fh, got.data(), piece).res1) << "the end";
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 3 MiB.
        EXPECT_TRUE(got == whole) << "the export, every byte at its place";
        // Looked at while the handle is still open, because a spool file is removed at the close
        // and would not be seen afterwards.
        std::map<std::string, uintmax_t> spooled = filesIn(exports);
        if (c.cached) {
            EXPECT_TRUE(spooled.empty());
            EXPECT_EQ(2u, filesIn(content).size()) << "its bytes and their list";
        } else {
            ASSERT_EQ(1u, spooled.size()) << "one spool file while it is open";
            EXPECT_EQ(bytes, spooled.begin()->second);
        }
        f.emulator.clearRequests();
        std::string again(4096, '\0');
        // Seek's first result would be the old position, 3 MiB, so success is read from the
        // second. The new position lies inside the last third of the export.
        ASSERT_EQ(0, dos.Seek(fh, 2 << 20, OFFSET_BEGINNING).res2);
        ASSERT_EQ(4096, dos.Read(fh, again.data(), 4096).res1);
        EXPECT_EQ(whole.substr(2 << 20, 4096), again) << "read again from the disk";
        EXPECT_TRUE(f.emulator.requests().empty()) << "with no request";
        dos.Close(fh);
        EXPECT_TRUE(filesIn(exports).empty()) << "nothing stays after the close";
        EXPECT_TRUE(readAll(dos, "Memo", piece) == whole);
        // The log was cleared before the second read, so a request seen here was made by opening
        // Memo again.
        EXPECT_EQ(c.cached ? 0u : 1u, requestsTo(f.emulator, "/feeds/download/*").size())
            << "opened again: exported again unless the cache holds it";
    }
}

// An export past export_max_size stops there; one cut on every attempt fails.
// Neither leaves a byte on disk, and the next whole export is read whole.
TEST(Files, ACutOrTooLargeExportLeavesNothingOnDisk) {
    const size_t bytes = 3 << 20;
    const std::string whole = paddedExport("A short memo with a single export format.\n", bytes);
    emu::Fault cut;
    cut.pattern = "/feeds/download/*";
    cut.times = 0; // every repeat is cut as well
    cut.kind = emu::Fault::Truncate;
    // The cut comes after 100000 bytes, far beyond the 4096 that the read asks for. The read has
    // to fail all the same: a reader may not be given the start of an export whose end never came.
    cut.cutAfter = 100000;
    struct Case {
        const char* name;
        const char* bound; // export_max_size
        bool cutEveryTime;
        LONG error;
    } cases[] = {{"too large", "2M", false, ERROR_OBJECT_TOO_LARGE},
                 {"cut", "", true, ERROR_DISK_NOT_VALIDATED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveFixture f;
        f.config.exportMaxSize = c.bound;
        ASSERT_TRUE(f.emulator.state().setExportBytes(f.idOf("Memo"), bytes));
        DosDevice& dos = f.mount();
        if (c.cutEveryTime) f.emulator.addFault(cut);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &fh).ok());
        std::vector<char> buffer(4096);
        DosReply r = dos.Read(fh, buffer.data(), 4096);
        EXPECT_EQ(-1, r.res1);
        EXPECT_EQ(c.error, r.res2);
        EXPECT_TRUE(filesIn(f.config.cacheDir + "/exports").empty()) << "no spool file stays";
        EXPECT_TRUE(filesIn(f.config.cacheDir + "/content").empty()) << "nothing half-kept";
        dos.Close(fh);
        // With the bound of 2M in force the export would be refused again, so just the cut case
        // has a second half, in which the service works again.
        if (!c.cutEveryTime) continue;
        f.emulator.clearFaults();
        EXPECT_TRUE(readAll(dos, "Memo", 1 << 20) == whole) << "exported again, whole";
    }
}

// The volume over a drive in memory (TestBackend), for replies the emulator
// never gives.
class MemoryDrive {
  public:
    explicit MemoryDrive(std::vector<TestBackend::Item> items) {
        // Order matters: the items, the requesters and the factory have to be in place before
        // Mount, which is what creates the backend.
        TestBackend::reset(std::move(items));
        requesters = std::make_shared<ScriptedRequesters>();
        SetRequesterBackend(requesters);
        SetBackendFactory([] { return std::make_unique<TestBackend>(); });
        std::string error;
        dos = DosDevice::Mount(error);
        // A constructor cannot leave the test, so a failed mount is recorded here and each test
        // checks dos again before it uses it.
        EXPECT_TRUE(dos != nullptr) << error;
    }
    ~MemoryDrive() {
        // The device goes first, while its backend and requesters are still set. Both settings are
        // global, so they are cleared to keep the next test from mounting this drive.
        dos.reset();
        SetBackendFactory(nullptr);
        SetRequesterBackend(nullptr);
    }
    std::shared_ptr<ScriptedRequesters> requesters;
    std::unique_ptr<DosDevice> dos;
};

// The labels hold characters with a meaning in format strings and in button lists, % and |. Each
// has to arrive as one button with its exact text, or the number pressed would stand for another
// link.
TEST(Files, ExportLabelsAreButtonsOneEachWhateverTheyHold) {
    const std::vector<std::string> links = {
        "https://docs.example/e?id=1&exportFormat=%s%s%s%s%n",
        "https://docs.example/e?exportFormat=a|b", "https://docs.example/e?exportFormat=%d|%x|",
        "https://docs.example/e?no-format",
        "https://docs.example/e?exportFormat=pdf&exportFormat=odt"};
    MemoryDrive drive({{"d1", "Doc", "", false, 0, links}});
    ASSERT_TRUE(drive.dos);
    // A label is what follows the first exportFormat= up to the end of the link. The link without
    // one still gets a button, with an empty label, so the numbers stay in step with the links.
    // The last link keeps its second exportFormat inside the label.
    const std::vector<std::string> labels = {"%s%s%s%s%n", "a|b", "%d|%x|", "",
                                             "pdf&exportFormat=odt"};
    struct Case {
        LONG button; // the number of the button pressed
        size_t link; // the link exported
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 4}};
    // The buttons 1 to 4 stand for the first four links, and 0, the rightmost, for the fifth.
    // Every link is exported once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(drive.dos->Open(0, "Doc", ACTION_FINDINPUT, &fh).ok());
        drive.requesters->answer(c.button);
        char text[128] = {};
        DosReply r = drive.dos->Read(fh, text, sizeof text - 1);
        EXPECT_EQ("export of " + links[c.link], std::string(text, r.res1 > 0 ? r.res1 : 0));
        drive.dos->Close(fh);
        RequesterView shown = drive.requesters->shown().back();
        EXPECT_EQ("Please choose the desired export format", shown.text);
        EXPECT_EQ(labels, shown.buttons);
    }
}

TEST(Files, AFailedExportLeavesNothingBehind) {
    const std::vector<std::string> links = {"mem:doc?exportFormat=odt", "mem:doc?exportFormat=pdf"};
    MemoryDrive drive({{"d1", "Doc", "", false, 0, links}});
    ASSERT_TRUE(drive.dos);
    // Makes the first export fail and the second one work, on the same open handle.
    TestBackend::failingExports = 1;
    FileHandle* fh = nullptr;
    ASSERT_TRUE(drive.dos->Open(0, "Doc", ACTION_FINDINPUT, &fh).ok());
    char text[128] = {};
    EXPECT_EQ(-1, drive.dos->Read(fh, text, 10).res1);
    DosReply r = drive.dos->Read(fh, text, sizeof text - 1);
    // The text begins with its first byte though an earlier read on this handle failed. No answer
    // was set, and the export is the pdf, the rightmost of the two buttons.
    EXPECT_EQ("export of mem:doc?exportFormat=pdf", std::string(text, r.res1 > 0 ? r.res1 : 0))
        << "the next read exports afresh from position 0";
    EXPECT_EQ(2u, drive.requesters->shown().size()) << "and asks again";
    drive.dos->Close(fh);
}

TEST(Files, AFailedOrCutExportFromTheServiceIsExportedAgainWhole) {
    DriveFixture f;
    // Each case exports anew: nothing is kept between them.
    f.config.cacheMaxSize = "0";
    DosDevice& dos = f.mount();
    emu::Fault failed;
    failed.pattern = "/feeds/download/documents/export/*";
    failed.times = 0; // every repeat fails as well
    // Copies the pattern and the endless repeats of the first fault and changes just the kind, so
    // both cases hit the same requests.
    emu::Fault cut = failed;
    cut.kind = emu::Fault::Truncate;
    cut.cutAfter = 10;
    for (const emu::Fault& fault : {failed, cut}) {
        SCOPED_TRACE(fault.kind);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Documents/Project plan", ACTION_FINDINPUT, &fh).ok());
        // Set after the open, since the export is made by the first read. The fault covers every
        // attempt of that read and is lifted before the second.
        f.emulator.addFault(fault);
        std::vector<char> buffer(4096);
        f.requesters->answer(3); // pdf, the third of six
        EXPECT_EQ(-1, dos.Read(fh, buffer.data(), 100).res1);
        f.emulator.clearFaults();
        // The failed read used up its answer, and the next one asks for the format again, so the
        // same button has to be given once more.
        f.requesters->answer(3);
        DosReply r = dos.Read(fh, buffer.data(), static_cast<LONG>(buffer.size()));
        ASSERT_GT(r.res1, 0);
        EXPECT_EQ(0, std::memcmp(buffer.data(), "%PDF-1.4\n", 9)) << "the document from its start";
        dos.Close(fh);
    }
}

// Desktops open a file and read its first bytes to find out its type. A requester for each such
// look would be a nuisance, so they get an export without a question, while any other read asks.
TEST(Files, FirstLookOfKnownProgramsReadsTheDocumentWithoutAsking) {
    DriveFixture f;
    // Each case exports anew: nothing is kept between them.
    f.config.cacheMaxSize = "0";
    DosDevice& dos = f.mount();
    // The decision rests on the task's name and the length of the read. Workbench is let through
    // up to 480 bytes, and 481 already asks. "Ambient Thread 3" matches but "Ambient Thread"
    // without a number does not, and cat asks even for 480.
    struct Case {
        const char* task;
        LONG length;
        bool asks;
    } cases[] = {{"Workbench", 480, false},      {"Workbench", 481, true},
                 {"Workbench", 512, true},       {"dopus_function", 4, false},
                 {"dopus_function", 512, false}, {"Ambient Thread 3", 1024, false},
                 {"Ambient Thread", 512, true},  {"cat", 480, true}};
    std::vector<char> buffer(2048);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.task) + " " + std::to_string(c.length));
        SetTaskName(FindTask(), c.task);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Documents/Project plan", ACTION_FINDINPUT, &fh).ok());
        // The list of requesters grows over the whole test, so each case compares with the count
        // taken before its read.
        size_t shownBefore = f.requesters->shown().size();
        f.emulator.clearRequests();
        DosReply r = dos.Read(fh, buffer.data(), c.length);
        EXPECT_EQ(1u, f.emulator.requests().size()) << "one export";
        EXPECT_GT(r.res1, 0);
        EXPECT_EQ(c.asks ? shownBefore + 1 : shownBefore, f.requesters->shown().size())
            << "the format is asked for unless a desktop looks first";
        dos.Close(fh);
    }
    // The name belongs to the thread that runs the tests and outlives this one, so it is put back.
    // Left as cat or a desktop's name it would change what later tests see.
    SetTaskName(FindTask(), "host thread");
}

TEST(Files, CreateRenameMoveAndDelete) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // CreateDir answers a lock on the new folder, and an exclusive one. Until it is released no
    // one else can lock the folder, which is why it is given back before files are made inside.
    ScopedDosLock dir(dos, dos.CreateDir(0, "new"));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "new", EXCLUSIVE_LOCK).res2)
        << "the lock is exclusive";
    EXPECT_EQ(ERROR_OBJECT_EXISTS, dos.CreateDir(0, "new").res2);
    dir.unlock();
    auto made = f.emulator.state().get(f.idOf("new"));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->isFolder());

    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "new/a", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(1, dos.Write(fh, "x", 1).res1);
    ASSERT_TRUE(dos.Close(fh).ok());

    EXPECT_EQ(ERROR_DIRECTORY_NOT_EMPTY, dos.DeleteFile(0, "new").res2);
    EXPECT_TRUE(dos.Rename(0, "new/a", 0, "new/b").ok());
    EXPECT_EQ(f.idOf("new"), f.emulator.state().get(f.idOf("b"))->parent)
        << "a rename keeps the folder";
    // The names b and B are the same to DOS, so the target seems to exist already. It is the very
    // object being renamed, which has to be allowed, unlike the rename onto Readme.txt further
    // down.
    EXPECT_TRUE(dos.Rename(0, "new/b", 0, "new/B").ok()) << "a change of case in place";
    EXPECT_EQ("B", f.emulator.state().get(f.idOf("B"))->title);
    EXPECT_TRUE(dos.Rename(0, "new/B", 0, "Documents/B").ok());
    EXPECT_EQ(f.idOf("Documents"), f.emulator.state().get(f.idOf("B"))->parent);
    EXPECT_EQ(ERROR_OBJECT_EXISTS, dos.Rename(0, "Documents/B", 0, "Readme.txt").res2);

    FileHandle* open = nullptr;
    ASSERT_TRUE(dos.Open(0, "Documents/B", ACTION_FINDINPUT, &open).ok());
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.DeleteFile(0, "Documents/B").res2)
        << "open files are not deleted";
    dos.Close(open);
    EXPECT_TRUE(dos.DeleteFile(0, "GoogleDrive:Documents/B").ok());
    // The file is found as the last entry of the summary, being the newest object on the drive. A
    // deleted file stays in that list, marked as trashed, so this delete is a move to the trash.
    EXPECT_TRUE(f.emulator.state().get(f.emulator.state().summary().back().id)->trashed);
    // The folder could not be deleted while it held a file. It is empty since B was moved to
    // Documents.
    EXPECT_TRUE(dos.DeleteFile(0, "new").ok());
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.DeleteFile(0, "new").res2);
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "Documents/B", SHARED_LOCK).res2);
}

// Goes through the ways a close can fail. The writer gets the error, the drive holds either the
// old content or no file at all, and the bytes written remain in the cache folder for each of the
// failures.
TEST(Files, FailuresAtCloseAndEmptyFiles) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "empty.new", ACTION_FINDOUTPUT, &fh).ok());
    EXPECT_TRUE(dos.Close(fh).ok());
    auto empty = f.emulator.state().get(f.idOf("empty.new"));
    ASSERT_TRUE(empty) << "a file created and closed without writes exists";
    EXPECT_EQ("", empty->content());
    EXPECT_EQ("", readAll(dos, "empty.new")) << "an empty stored file reads as empty";
    EXPECT_EQ("", readAll(dos, "Empty file.txt"));

    // A new file whose upload fails is not made on the drive; the bytes stay
    // in the cache folder.
    emu::Fault fault;
    // Without a wildcard the pattern meets the upload that creates a file, not the one that
    // replaces the content of an existing id. The second fault below covers those.
    fault.pattern = "/upload/drive/v2/files";
    fault.status = 500;
    fault.times = 0; // every repeat fails as well
    f.emulator.addFault(fault);
    ASSERT_TRUE(dos.Open(0, "upload-fails.bin", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(5, dos.Write(fh, "hello", 5).res1);
    DosReply closed = dos.Close(fh);
    EXPECT_EQ(DOSFALSE, closed.res1) << "the writer learns that its data did not arrive";
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, closed.res2);
    EXPECT_EQ("", f.idOf("upload-fails.bin")) << "no empty file stands under its name";
    EXPECT_EQ(std::vector<std::string>{"hello"}, f.cachedFiles());
    // The name was visible while the file was open. After the failed commit it must go, or the
    // volume would list a file that the drive does not have.
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "upload-fails.bin", SHARED_LOCK).res2);

    // An existing file keeps its content.
    fault.pattern = "/upload/drive/v2/files/*";
    // The status and the endless repeats carry over from the first fault, so just the pattern is
    // new: uploads to an existing id.
    f.emulator.addFault(fault);
    std::string before = contentOf(f, "Readme.txt");
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(3, dos.Write(fh, "new", 3).res1);
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, dos.Close(fh).res2);
    EXPECT_EQ(before, contentOf(f, "Readme.txt"));
    // Read through the volume and not from the emulator. The output open had emptied the file in
    // the volume's view, so that view has to go back to the stored content after the failure.
    EXPECT_EQ(before, readAll(dos, "Readme.txt")) << "the volume shows the drive's content again";
    f.emulator.clearFaults();

    // The file cannot be made (every repeat of the create fails): nothing
    // reaches the drive, the name goes.
    fault.pattern = "/upload/drive/v2/files";
    fault.method = "POST";
    fault.times = 0;
    f.emulator.addFault(fault);
    ASSERT_TRUE(dos.Open(0, "never.bin", ACTION_FINDOUTPUT, &fh).ok());
    EXPECT_EQ(1, dos.Write(fh, "x", 1).res1) << "writes are local until the commit";
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, dos.Close(fh).res2);
    f.emulator.clearFaults();
    {
        ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
        FileInfoBlock fib;
        dos.Examine(root.bptr(), &fib);
        // Lists the root as well as locking the name below, because a withdrawn file could be gone
        // from one and still be left in the other.
        while (dos.ExNext(root.bptr(), &fib).ok())
            EXPECT_NE("never.bin", fibName(fib)) << "withdrawn";
    }
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "never.bin", SHARED_LOCK).res2);
    // One file for each failed commit: "hello", "new" and "x".
    EXPECT_EQ(3u, f.cachedFiles().size());

    FileHandle* fromLock = nullptr;
    DosReply zero = dos.OpenFromLock(0, &fromLock);
    EXPECT_EQ(DOSFALSE, zero.res1);
    EXPECT_EQ(ERROR_OBJECT_WRONG_TYPE, zero.res2) << "a zero lock is the root, a folder";
    ScopedDosLock folder(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    EXPECT_EQ(ERROR_OBJECT_WRONG_TYPE, dos.OpenFromLock(folder.bptr(), &fromLock).res2);
    // OpenFromLock takes over the lock when it succeeds. After the refusal it still belongs to the
    // caller, and unlocking it works. A lock that was freed by the failed call would be released
    // twice here.
    EXPECT_TRUE(folder.unlock().ok()) << "the lock stayed with the caller";
}

TEST(Files, AFullQuotaIsADiskFullAndTheBytesStay) {
    DriveFixture f;
    // Leaves room for 100 bytes, ten times too few for the 1000 written below. The write itself
    // succeeds, as it goes to the local spool, and the lack of room shows at the commit.
    f.emulator.state().quotaTotal = f.emulator.state().bytesUsed() + 100;
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    std::string data(1000, 'q');
    ASSERT_TRUE(dos.Open(0, "big.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(1000, dos.Write(fh, data.data(), 1000).res1);
    EXPECT_EQ(ERROR_DISK_FULL, dos.Flush(fh).res2);
    // The failed flush does not settle the matter: the change is still pending, so the close
    // reports the same error. The bytes are kept once and not once for each failure.
    EXPECT_EQ(ERROR_DISK_FULL, dos.Close(fh).res2);
    EXPECT_EQ("", f.idOf("big.txt"));
    EXPECT_EQ(std::vector<std::string>{data}, f.cachedFiles());
}

// Content above the resumable threshold goes in chunks of a session; a chunk
// that fails or whose answer is lost is resumed from what the session holds, an
// expired session starts again; the file arrives whole and once.
TEST(Files, LargeContentGoesInResumableChunks) {
    DriveFixture f;
    f.config.resumableThreshold = "1M";
    f.config.uploadChunkSize = "256K";
    DosDevice& dos = f.mount();
    // 4 * 262144 + 1000 = 1049576 bytes, just above the threshold of 1M = 1048576. The content
    // goes in five chunks, four of 256 KiB and one of 1000 bytes.
    std::string data(4 * 262144 + 1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + (i >> 16));
    struct Case {
        const char* name;
        emu::Fault::Kind kind;
        int status;
    } cases[] = {{"none", emu::Fault::Status, 0},
                 {"a failing chunk", emu::Fault::Status, 503},
                 {"a lost answer", emu::Fault::Drop, 0},
                 {"an expired session", emu::Fault::Status, 404}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.emulator.clearFaults();
        f.emulator.clearRequests();
        // The case "none" is written as a status fault with status 0 and sets no fault. A dropped
        // answer has status 0 as well, so the kind has to be looked at too.
        if (c.status != 0 || c.kind != emu::Fault::Status) {
            emu::Fault fault;
            fault.pattern = "/upload/*?*upload_id=*"; // the chunks of sessions
            // The third request to a session fails, when two chunks are already stored. An upload
            // that began again from nothing would show as a second start, and one that skipped
            // ahead as wrong content.
            fault.nth = 3;
            fault.kind = c.kind;
            fault.status = c.status;
            fault.reason = c.status == 404 ? "notFound" : "backendError";
            f.emulator.addFault(fault);
        }
        std::string name = std::string("chunked ") + c.name;
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, name.c_str(), ACTION_FINDOUTPUT, &fh).ok());
        ASSERT_EQ(static_cast<LONG>(data.size()),
                  dos.Write(fh, data.data(), static_cast<LONG>(data.size())).res1);
        ASSERT_TRUE(dos.Close(fh).ok());
        int copies = 0;
        for (const auto& file : f.emulator.state().summary()) copies += file.title == name ? 1 : 0;
        EXPECT_EQ(1, copies);
        EXPECT_EQ(data, contentOf(f, name));
        auto starts = requestsTo(f.emulator, "/upload/drive/v2/files", "POST");
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(std::to_string(data.size()), headerOf(starts[0], "X-Upload-Content-Length"));
        EXPECT_NE(std::string::npos, starts[0].query.find("uploadType=resumable"));
        // A session answered with 404 is gone for good, so a second one is started. After the 503
        // and the lost answer the first session still holds its chunks and goes on.
        EXPECT_EQ(c.status == 404 ? 2u : 1u, starts.size());
        EXPECT_TRUE(requestsTo(f.emulator, "/drive/v2/files", "POST").empty())
            << "a session makes the file whole: no empty entry first";
        // Chunks before the last have to be multiples of 256 KiB, and the last one is 1000 bytes.
        // An upload request without a body asks the session how much it holds, as is done before
        // resuming.
        for (const auto& chunk : requestsTo(f.emulator, "/upload/drive/v2/files", "PUT"))
            EXPECT_TRUE(chunk.bodySize % 262144 == 0 || chunk.bodySize == 1000 ||
                        chunk.bodySize == 0)
                << chunk.bodySize;
    }
    std::string id = f.idOf("chunked none");
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "chunked none", ACTION_FINDUPDATE, &fh).ok());
    // The handle of an update open starts at 0, so it is moved to the end first. The 3 bytes then
    // make 1049579, still above the threshold, and the whole content goes up again through a
    // session.
    dos.ChangeFilePosition(fh, 0, OFFSET_END);
    ASSERT_EQ(3, dos.Write(fh, "end", 3).res1);
    f.emulator.clearRequests();
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_EQ(data + "end", f.emulator.state().get(id)->content());
    EXPECT_EQ(2, f.emulator.state().get(id)->revisions);
    auto update = requestsTo(f.emulator, "/upload/drive/v2/files/" + id, "PUT");
    ASSERT_FALSE(update.empty());
    EXPECT_NE(std::string::npos, update[0].query.find("uploadType=resumable"))
        << "an existing file is updated through a session on its id";
    EXPECT_TRUE(f.cachedFiles().empty());
}

TEST(Files, HandleConversions) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    DosReply lock = dos.Lock(0, "Readme.txt", SHARED_LOCK);
    FileHandle* fh = nullptr;
    // The handle takes over the lock, so the test never unlocks lock itself. The close of the
    // handle does that.
    ASSERT_TRUE(dos.OpenFromLock(lock.res1, &fh).ok());
    char buffer[8];
    EXPECT_EQ(8, dos.Read(fh, buffer, 8).res1);
    EXPECT_EQ(0, std::memcmp(buffer, "Welcome ", 8));
    FileInfoBlock fib;
    EXPECT_EQ(DOSTRUE, dos.ExamineFH(fh, &fib).res1);
    EXPECT_EQ("Readme.txt", fibName(fib));
    {
        // Both locks live in a block of their own, so that they are released before Inhibit is
        // asked below. One still held would look like a leak of the handle.
        ScopedDosLock dup(dos, dos.DupLockFromFH(fh));
        ASSERT_TRUE(dup.ok());
        ScopedDosLock parent(dos, dos.ParentOfFH(fh));
        ASSERT_TRUE(parent.ok());
        dos.Examine(parent.bptr(), &fib);
        EXPECT_EQ(ST_ROOT, fib.fib_DirEntryType);
    }
    dos.Close(fh); // frees the lock the handle took over
    // With the handle closed and both locks gone, Inhibit has to succeed. This shows that the lock
    // given to OpenFromLock was freed too.
    EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1);

    // The folder of a file in a subfolder is that subfolder.
    ASSERT_TRUE(
        dos.Open(0, "Documents/Reports/2016/Quarterly report.txt", ACTION_FINDINPUT, &fh).ok());
    {
        ScopedDosLock parent(dos, dos.ParentOfFH(fh));
        ASSERT_TRUE(parent.ok()) << parent.error();
        ASSERT_EQ(DOSTRUE, dos.Examine(parent.bptr(), &fib).res1);
        EXPECT_EQ("2016", fibName(fib));
        EXPECT_EQ(ST_USERDIR, fib.fib_DirEntryType);
    }
    dos.Close(fh);
}

// A real object goes before a control file of the same name, whatever its case: "@ABOUT" finds the
// stored "@about" and shows no requester. Names that just begin like a control file, such as
// "@aboutme" and "@ocr.info", are ordinary missing names.
TEST(ControlFiles, AnObjectNamedLikeAControlFileIsThatObject) {
    DriveFixture f;
    f.emulator.state().add("@benchmark notes.txt", "text/plain", "", "notes\n");
    f.emulator.state().add("@about", "text/plain", "", "mine\n");
    DosDevice& dos = f.mount();
    struct Case {
        const char* name;
        LONG error;        // of the lock
        const char* shown; // the requester's title, or nullptr for none
    } cases[] = {{"@benchmark notes.txt", 0, nullptr},
                 {"@about", 0, nullptr},
                 {"@ABOUT", 0, nullptr},
                 {"@aboutme", ERROR_OBJECT_NOT_FOUND, nullptr},
                 {"@ocr.info", ERROR_OBJECT_NOT_FOUND, nullptr},
                 {"@ocr", ERROR_OBJECT_NOT_FOUND, "OCR Setting"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = f.requesters->shown().size();
        f.emulator.clearRequests();
        ScopedDosLock lock(dos, dos.Lock(0, c.name, SHARED_LOCK));
        // A control file runs and then answers "not found", so the error alone cannot tell "@ocr"
        // from "@aboutme". The count of requesters makes the difference.
        EXPECT_EQ(c.error, lock.ok() ? 0 : lock.error());
        auto shown = f.requesters->shown();
        ASSERT_EQ(before + (c.shown ? 1 : 0), shown.size());
        if (c.shown) {
            EXPECT_EQ(c.shown, shown.back().title);
        }
        for (const auto& r : f.emulator.requests())
            EXPECT_EQ("GET", r.method) << "no benchmark: " << r.path;
    }
}

TEST(ControlFiles, AboutOcrAndBenchmark) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The lock is the trigger. There is never an object to hand out, so the answer is an error
    // even though the requester was shown.
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "@About", SHARED_LOCK).res2);
    auto shown = f.requesters->shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("About", shown[0].title);
    EXPECT_EQ(0u, shown[0].text.find("$VER: cirrusvol v0.8 (Jan 14 2018)\nComponents: libcurl/"));
    dos.Lock(0, "GoogleDrive:@about", SHARED_LOCK);
    EXPECT_EQ(1u, f.requesters->shown().size()) << "a volume prefix runs nothing";

    // Button 1 is the one that switches and 0 is Cancel. The setting starts off, is turned on by
    // the first requester, and stays on through the second, as the third one shows.
    f.requesters->answer(1);
    dos.Lock(0, "@ocr", SHARED_LOCK);
    f.requesters->answer(0);
    dos.Lock(0, "@OCR", SHARED_LOCK);
    f.requesters->answer(0);
    dos.Lock(0, "@ocr", SHARED_LOCK);
    shown = f.requesters->shown();
    ASSERT_EQ(4u, shown.size());
    EXPECT_EQ("OCR is currently turned off.", shown[1].text);
    EXPECT_EQ("Turn it on", shown[1].buttons[0]);
    EXPECT_EQ("OCR is currently turned on.", shown[2].text);
    EXPECT_EQ("Turn it off", shown[2].buttons[0]);
    EXPECT_EQ("OCR is currently turned on.", shown[3].text) << "Cancel changed nothing";

    // The injected clock advances one second at every reading; a transfer reads
    // it at its start, in the sign-in check and at its end: two seconds.
    std::atomic<int> calls{0};
    // One second is 50 ticks and one minute 3000, so the count is split into minutes and the ticks
    // left over. With two seconds for each transfer, 1 MiB is 1024 kB / 2 = 512 kB/s in both
    // directions, whatever the speed of the host.
    SetDateStampClock([&calls] {
        int ticks = 50 * calls++;
        return DateStamp{17000, ticks / 3000, ticks % 3000};
    });
    dos.Lock(0, "@benchmark", SHARED_LOCK);
    // The real clock comes back before the checks, since a failed assertion leaves the test at
    // once and would pass the counting clock on to later tests.
    SetDateStampClock(nullptr);
    shown = f.requesters->shown();
    ASSERT_EQ(5u, shown.size());
    EXPECT_EQ("Benchmark result", shown[4].title);
    EXPECT_EQ("Upload speed: 512 kB/s\nDownload speed: 512 kB/s", shown[4].text);
    std::string id = f.idOf("amiga_benchmark_test.bin");
    bool trashed = false;
    // Searched in the summary because the lookup by title answers nothing for a file in the trash,
    // as the last line expects.
    for (const auto& file : f.emulator.state().summary())
        if (file.title == "amiga_benchmark_test.bin")
            trashed = file.trashed && file.size == 1048576;
    EXPECT_TRUE(trashed) << "created, uploaded and moved to the trash";
    EXPECT_EQ("", id);
}

TEST(ControlFiles, OnlyTheMountsOwnerRunsThemAndNoneWritesOnAReadOnlyMount) {
    // The second argument of ControlRightsOf below is the mount's owner, 1000. Another user gets
    // no rights with or without a read-only mount, and neither does root, so being the superuser
    // does not stand in for being the owner.
    struct Rule {
        uid_t caller;
        bool readOnly;
        ControlRights rights;
    } rules[] = {{1000, false, ControlRights::All},
                 {1000, true, ControlRights::NoWrites},
                 {1001, false, ControlRights::None},
                 {1001, true, ControlRights::None},
                 {0, false, ControlRights::None}};
    for (const Rule& r : rules)
        EXPECT_EQ(r.rights, ControlRightsOf(r.caller, 1000, r.readOnly))
            << "caller " << r.caller << (r.readOnly ? " read-only" : "");

    DriveFixture f;
    DosDevice& dos = f.mount();
    struct Case {
        ControlRights rights;
        const char* name;
        const char* shown; // the requester's title, or nullptr for none
        bool writes;       // the drive was asked to change
    } cases[] = {{ControlRights::None, "@about", nullptr, false},
                 {ControlRights::None, "@OCR", nullptr, false},
                 {ControlRights::None, "@BENCHMARK", nullptr, false},
                 {ControlRights::NoWrites, "@about", "About", false},
                 {ControlRights::NoWrites, "@ocr", "OCR Setting", false},
                 {ControlRights::NoWrites, "@benchmark", "Benchmark result", false},
                 {ControlRights::All, "@benchmark", "Benchmark result", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rights hang on the calling task, so each case sets them on the test's own thread
        // before its lock.
        SetTaskControlRights(FindTask(), c.rights);
        size_t before = f.requesters->shown().size();
        f.emulator.clearRequests();
        // The reply is the same whether the control file ran, ran without writing or was refused.
        // What differs is the requester and the requests, which are checked below.
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, c.name, SHARED_LOCK).res2);
        auto shown = f.requesters->shown();
        ASSERT_EQ(before + (c.shown ? 1 : 0), shown.size());
        if (c.shown) {
            EXPECT_EQ(c.shown, shown.back().title);
            // On a read-only mount the benchmark still shows its requester, with a text that names
            // the reason, and sends nothing that writes. The other texts must not mention
            // read-only.
            EXPECT_EQ(c.rights == ControlRights::NoWrites && c.name == std::string("@benchmark"),
                      shown.back().text.find("read-only") != std::string::npos);
        }
        bool wrote = false;
        // Any method other than GET counts as a write, so a creation, an upload or a move to the
        // trash would each be noticed.
        for (const auto& r : f.emulator.requests()) wrote = wrote || r.method != "GET";
        EXPECT_EQ(c.writes, wrote);
    }
    // Full rights are given back to the thread, or control files locked by later tests on it would
    // follow the last case's setting.
    SetTaskControlRights(FindTask(), ControlRights::All);
}

} // namespace
