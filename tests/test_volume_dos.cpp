// The DOS side as AmigaOS programs rely on it, through the DOS client against
// the emulator with the windows-1250 code page: locks and opens that exclude as
// AmigaOS defines it, ChangeMode, paths from the volume's root, seeks that fail
// honestly, the desktops' first look at a document, the zero lock as the root,
// stale and foreign addresses, names the code page cannot show, and long names.
#include "dos/scoped_dos_lock.h"
#include "support/drive_fixture.h"

#include <cstring>
#include <vector>

namespace {

// This reads the emulator's state and not the mounted volume, so it shows what reached the drive.
// A missing file gives "<missing>", which keeps it apart from an empty one.
std::string driveContent(DriveFixture& f, const std::string& title) {
    auto file = f.emulator.state().get(f.idOf(title));
    return file ? file->content() : "<missing>";
}

// One way of holding an object: a lock or an open file, with its DOS mode.
enum class Hold { LockShared, LockExclusive, OldFile, ReadWrite, NewFile };

const char* holdName(Hold hold) {
    // The enumerator's value is the index, so these names have to stay in the order of Hold.
    static const char* names[] = {"Lock SHARED", "Lock EXCLUSIVE", "Open OLDFILE", "Open READWRITE",
                                  "Open NEWFILE"};
    return names[static_cast<int>(hold)];
}

// A hold taken through the DOS client and given back when it ends.
class Holder {
  public:
    // The constructor does not judge the outcome: a refusal is kept in reply() for the test to
    // compare, and then neither lock_ nor fh_ is set, so the destructor has nothing to give back.
    Holder(DosDevice& dos, const char* path, Hold hold) : dos_(dos) {
        switch (hold) {
        case Hold::LockShared:
        case Hold::LockExclusive:
            reply_ = dos.Lock(0, path, hold == Hold::LockShared ? SHARED_LOCK : EXCLUSIVE_LOCK);
            // On success res1 is the lock itself. It is copied only then, so that a failed reply
            // is never unlocked.
            if (reply_.ok()) lock_ = reply_.res1;
            break;
        case Hold::OldFile:
            reply_ = dos.Open(0, path, MODE_OLDFILE, &fh_);
            break;
        case Hold::ReadWrite:
            reply_ = dos.Open(0, path, MODE_READWRITE, &fh_);
            break;
        case Hold::NewFile:
            reply_ = dos.Open(0, path, MODE_NEWFILE, &fh_);
            break;
        }
    }
    ~Holder() {
        if (lock_ != 0) dos_.UnLock(lock_);
        if (fh_ != nullptr) dos_.Close(fh_);
    }
    // A copy would give the same lock or handle back a second time.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    const DosReply& reply() const { return reply_; }
    FileHandle* fh() const { return fh_; }

  private:
    DosDevice& dos_;
    DosReply reply_;
    BPTR lock_ = 0;
    FileHandle* fh_ = nullptr;
};

// All 25 ordered pairs are tried on one file. The table comes down to one rule: a shared lock,
// OLDFILE and READWRITE go together, while an exclusive lock and NEWFILE stand alone, whichever
// comes first.
TEST(DosRules, LocksAndOpensExcludeAsAmigaOsDefinesIt) {
    DriveFixture f;
    f.emulator.state().add("precious", "text/plain", "", "0123456789");
    DosDevice& dos = f.mount();
    using H = Hold;
    // The order here is that of the table's rows and columns; a new kind of hold needs a place in
    // both.
    const H holds[] = {H::LockShared, H::LockExclusive, H::OldFile, H::ReadWrite, H::NewFile};
    // granted[first][second]: whether the second hold is granted while the first stands.
    const bool granted[5][5] = {{true, false, true, true, false},
                                {false, false, false, false, false},
                                {true, false, true, true, false},
                                {true, false, true, true, false},
                                {false, false, false, false, false}};
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 5; ++b) {
            SCOPED_TRACE(std::string(holdName(holds[a])) + " then " + holdName(holds[b]));
            Holder first(dos, "precious", holds[a]);
            ASSERT_TRUE(first.reply().ok()) << first.reply().res2;
            // Second is declared after first and so is given back before it. Both end with the
            // inner loop's body, so the next pair starts with the file free.
            Holder second(dos, "precious", holds[b]);
            EXPECT_EQ(granted[a][b], second.reply().ok());
            EXPECT_EQ(granted[a][b] ? 0 : ERROR_OBJECT_IN_USE, second.reply().res2);
            // Here the first hold itself emptied the file, by right. Writing the ten bytes again
            // after the second attempt restores it for the next pair and for the check after the
            // row.
            if (holds[a] == H::NewFile) {
                ASSERT_EQ(10, dos.Write(first.fh(), "0123456789", 10).res1);
            }
        }
        // By now the row's holders are closed. In the shared rows nothing was written, so the ten
        // bytes can be there only if the refused NEWFILE cut nothing.
        EXPECT_EQ("0123456789", driveContent(f, "precious"))
            << "no refused NEWFILE emptied the file";
    }
    EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1) << "every lock was given back";
    dos.Inhibit(false);
}

TEST(DosRules, ASecondNewFileOpenLeavesTheFirstWriterAlone) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* writer = nullptr;
    ASSERT_TRUE(dos.Open(0, "fresh", MODE_NEWFILE, &writer).ok());
    ASSERT_EQ(10, dos.Write(writer, "0123456789", 10).res1);
    FileHandle* second = nullptr;
    DosReply r = dos.Open(0, "fresh", MODE_NEWFILE, &second);
    EXPECT_EQ(DOSFALSE, r.res1);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, r.res2);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "fresh", SHARED_LOCK).res2)
        << "a new file is held exclusively while it is written";
    // The writer stands at 10 after its first write, so these five bytes make 15. Had the refused
    // open cut the file or moved the writer, the content below would differ.
    ASSERT_EQ(5, dos.Write(writer, "ABCDE", 5).res1);
    ASSERT_TRUE(dos.Close(writer).ok());
    EXPECT_EQ("0123456789ABCDE", driveContent(f, "fresh"));
}

// A reader whose content another handle cuts: a DOS reader is told (its next
// read fails until it seeks), a reader opened with the host's shared mode meets
// the new end as POSIX has it.
TEST(DosRules, AReaderIsToldWhenAnotherHandleCutsTheContent) {
    DriveFixture f;
    f.emulator.state().add("ten", "text/plain", "", "0123456789");
    DosDevice& dos = f.mount();
    // A nextRead of -1 with an error is a failed read; 0 with error 0 is the plain end of the
    // file. In this table the reader's mode decides which it is, not the way the content was cut.
    struct Case {
        LONG readerMode, cutterMode;
        LONG nextRead, error;
    } cases[] = {{MODE_OLDFILE, MODE_READWRITE, -1, ERROR_OBJECT_IN_USE},
                 {MODE_OLDFILE, ACTION_FINDOUTPUT_SHARED, -1, ERROR_OBJECT_IN_USE},
                 {MODE_READWRITE, ACTION_FINDOUTPUT_SHARED, -1, ERROR_OBJECT_IN_USE},
                 {ACTION_FINDINPUT_SHARED, ACTION_FINDOUTPUT_SHARED, 0, 0},
                 {ACTION_FINDINPUT_SHARED, MODE_READWRITE, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readerMode) + " cut by " + std::to_string(c.cutterMode));
        FileHandle* reader = nullptr;
        ASSERT_TRUE(dos.Open(0, "ten", c.readerMode, &reader).ok());
        char buffer[16];
        // Three bytes put the reader at 3, which lies beyond either new end, 2 or 0.
        ASSERT_EQ(3, dos.Read(reader, buffer, 3).res1);
        FileHandle* cutter = nullptr;
        ASSERT_TRUE(dos.Open(0, "ten", c.cutterMode, &cutter).ok());
        // Opening with MODE_READWRITE leaves the content alone, so the cut to two bytes is made
        // here. ACTION_FINDOUTPUT_SHARED has already cut the file to nothing by opening it.
        if (c.cutterMode == MODE_READWRITE) {
            ASSERT_EQ(2, dos.SetFileSize(cutter, 2, OFFSET_BEGINNING).res1);
        }
        DosReply next = dos.Read(reader, buffer, 5);
        EXPECT_EQ(c.nextRead, next.res1);
        EXPECT_EQ(c.error, next.res2);
        // Seek answers with the position before the move, so the 3 shows that neither the cut nor
        // the failed read moved the reader. The move to 0 also lets a refused reader read again.
        EXPECT_EQ(3, dos.Seek(reader, 0, OFFSET_BEGINNING).res1)
            << "a seek tells the reader where it stands";
        LONG left = c.cutterMode == MODE_READWRITE ? 2 : 0;
        EXPECT_EQ(left, dos.Read(reader, buffer, 5).res1);
        // Both handles are closed first because the NEWFILE open below is granted only when
        // nothing else holds the file.
        dos.Close(cutter);
        dos.Close(reader);
        // Back to ten bytes for the next case.
        FileHandle* w = nullptr;
        ASSERT_TRUE(dos.Open(0, "ten", MODE_NEWFILE, &w).ok());
        ASSERT_EQ(10, dos.Write(w, "0123456789", 10).res1);
        ASSERT_TRUE(dos.Close(w).ok());
    }
}

TEST(DosRules, ChangeModeConvertsWhenTheObjectAllowsIt) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    ScopedDosLock a(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    ASSERT_TRUE(a.ok());
    // The change is granted because this is the one hold on the file; with b standing beside it
    // below, the same request is refused.
    EXPECT_EQ(DOSTRUE, dos.ChangeMode(CHANGE_LOCK, a.bptr(), nullptr, EXCLUSIVE_LOCK).res1);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Readme.txt", SHARED_LOCK).res2)
        << "the lock is exclusive now";
    EXPECT_EQ(DOSTRUE, dos.ChangeMode(CHANGE_LOCK, a.bptr(), nullptr, SHARED_LOCK).res1);
    ScopedDosLock b(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    ASSERT_TRUE(b.ok()) << "shared again";
    DosReply refused = dos.ChangeMode(CHANGE_LOCK, a.bptr(), nullptr, EXCLUSIVE_LOCK);
    EXPECT_EQ(DOSFALSE, refused.res1);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, refused.res2) << "another lock stands";
    // Both locks are given back so that the second half, which does the same with an open file,
    // starts with no other hold on it.
    b.unlock();
    a.unlock();

    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", MODE_OLDFILE, &fh).ok());
    // For an open file the new mode is given as an open mode: MODE_NEWFILE makes the hold
    // exclusive and MODE_OLDFILE shared, as the lock attempts after each change show.
    EXPECT_EQ(DOSTRUE, dos.ChangeMode(CHANGE_FH, 0, fh, MODE_NEWFILE).res1);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Readme.txt", SHARED_LOCK).res2);
    EXPECT_EQ(DOSTRUE, dos.ChangeMode(CHANGE_FH, 0, fh, MODE_OLDFILE).res1);
    // The lock is a temporary that ends with this statement, so it is gone before the file is
    // closed.
    EXPECT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK)).ok());
    dos.Close(fh);
}

// Top.txt is found from the root and Reports from Documents, so whether a name is found tells
// where the search began. With the lock on Documents, "top.txt" fails while ":top.txt" succeeds.
TEST(DosRules, AVolumePartOrALeadingColonStartsAtTheRootWhateverTheLock) {
    DriveFixture f;
    f.emulator.state().add("top.txt", "text/plain", "", "top");
    DosDevice& dos = f.mount();
    ScopedDosLock sub(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    ASSERT_TRUE(sub.ok());
    // The part before the colon is not compared with the volume's name: "DH9:top.txt" is found in
    // this root just as "GoogleDrive:top.txt" is.
    struct Case {
        const char* path;
        LONG error;
    } cases[] = {{":top.txt", 0},           {"GoogleDrive:top.txt", 0},
                 {"DH9:top.txt", 0},        {"top.txt", ERROR_OBJECT_NOT_FOUND},
                 {":Documents/Reports", 0}, {"Reports", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedDosLock got(dos, dos.Lock(sub.bptr(), c.path, SHARED_LOCK));
        EXPECT_EQ(c.error, got.error());
        EXPECT_EQ(c.error == 0, got.ok());
    }
    // A colon with nothing after it names the root itself, although the lock given is on
    // Documents.
    ScopedDosLock root(dos, dos.Lock(sub.bptr(), ":", SHARED_LOCK));
    ScopedDosLock rootToo(dos, dos.Lock(0, "", SHARED_LOCK));
    EXPECT_EQ(DOSTRUE, dos.SameLock(root.bptr(), rootToo.bptr()).res1);
    FileHandle* fh = nullptr;
    // Open has to read the path by the same rule as Lock.
    ASSERT_TRUE(dos.Open(sub.bptr(), "GoogleDrive:top.txt", MODE_OLDFILE, &fh).ok());
    dos.Close(fh);
}

// Seeks in a 10-byte file being written, in an empty file and in a stored file:
// each case from a position of its own, then where the handle stands after.
TEST(DosRules, SeeksOutsideTheContentFailAndLeaveThePosition) {
    DriveFixture f;
    f.emulator.state().add("stored", "text/plain", "", "0123456789");
    DosDevice& dos = f.mount();
    FileHandle *written = nullptr, *empty = nullptr, *stored = nullptr;
    // This handle stays open through the whole table, so its seeks run against content that is
    // still being written.
    ASSERT_TRUE(dos.Open(0, "written", MODE_NEWFILE, &written).ok());
    ASSERT_EQ(10, dos.Write(written, "0123456789", 10).res1);
    ASSERT_TRUE(dos.Open(0, "empty", MODE_NEWFILE, &empty).ok());
    ASSERT_TRUE(dos.Open(0, "stored", MODE_OLDFILE, &stored).ok());
    // Result is what Seek returns, the position before the move, and after is where the handle
    // then stands. From 4, offset 0 by OFFSET_END gives 4 and leaves 10. The end itself is a valid
    // position and one byte past it is not: in the stored file 10 succeeds and 11 fails. A mode of
    // 7 is none of the three offsets and is refused.
    struct Case {
        FileHandle* fh;
        const char* what;
        LONG from, offset, mode;
        LONG result, error, after;
    } cases[] = {
        {written, "written", 10, 100, OFFSET_BEGINNING, -1, ERROR_SEEK_ERROR, 10},
        {written, "written", 10, 1, OFFSET_END, -1, ERROR_SEEK_ERROR, 10},
        {written, "written", 4, -5, OFFSET_CURRENT, -1, ERROR_SEEK_ERROR, 4},
        {written, "written", 4, -1, OFFSET_BEGINNING, -1, ERROR_SEEK_ERROR, 4},
        {written, "written", 4, 0, OFFSET_END, 4, 0, 10},
        {written, "written", 10, -10, OFFSET_END, 10, 0, 0},
        {written, "written", 4, 2, 7, -1, ERROR_SEEK_ERROR, 4},
        {empty, "empty", 0, 0, OFFSET_END, 0, 0, 0},
        {empty, "empty", 0, 0, OFFSET_BEGINNING, 0, 0, 0},
        {empty, "empty", 0, 1, OFFSET_BEGINNING, -1, ERROR_SEEK_ERROR, 0},
        {stored, "stored", 3, 10, OFFSET_BEGINNING, 3, 0, 10},
        {stored, "stored", 3, 11, OFFSET_BEGINNING, -1, ERROR_SEEK_ERROR, 3},
        {stored, "stored", 3, -4, OFFSET_CURRENT, -1, ERROR_SEEK_ERROR, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " from " + std::to_string(c.from) + " by " +
                     std::to_string(c.offset) + " mode " + std::to_string(c.mode));
        // This puts the handle at the case's own start, so a case does not depend on where the one
        // before it ended.
        ASSERT_NE(-1, dos.Seek(c.fh, c.from, OFFSET_BEGINNING).res1);
        DosReply r = dos.Seek(c.fh, c.offset, c.mode);
        EXPECT_EQ(c.result, r.res1);
        EXPECT_EQ(c.error, r.res2);
        // A seek of 0 from the current position moves nothing and returns where the handle stands.
        EXPECT_EQ(c.after, dos.Seek(c.fh, 0, OFFSET_CURRENT).res1);
    }
    // The table leaves this handle at 4, so it is put back at the end first. Otherwise the X would
    // replace the fifth byte and give "0123X56789" instead of following the ten.
    ASSERT_NE(-1, dos.Seek(written, 10, OFFSET_BEGINNING).res1);
    EXPECT_EQ(-1, dos.Seek(written, 100, OFFSET_BEGINNING).res1);
    ASSERT_EQ(1, dos.Write(written, "X", 1).res1);
    ASSERT_TRUE(dos.Close(written).ok());
    EXPECT_EQ("0123456789X", driveContent(f, "written")) << "the write after the refusal";
    dos.Close(empty);
    dos.Close(stored);
}

// A desktop's first look at a document reads real bytes (the export in the
// format chosen without asking) and moves on: read in its 480-byte pieces, the
// document ends, and the bytes are the export's.
TEST(DosRules, TheWorkbenchReadsADocumentToItsEnd) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The same export read by a program that answers the requester with its first format.
    std::string whole;
    {
        // The answer has to be in place before the open below, which may show the requester.
        f.requesters->answer(1);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Documents/Project plan", MODE_OLDFILE, &fh).ok());
        char buffer[4096];
        for (LONG n; (n = static_cast<LONG>(dos.Read(fh, buffer, sizeof buffer).res1)) > 0;)
            whole.append(buffer, static_cast<size_t>(n));
        dos.Close(fh);
    }
    // Two empty strings would compare equal below and prove nothing.
    ASSERT_FALSE(whole.empty());
    // The count is taken after the first reading, so that any requester that reading brought up is
    // not charged to the desktop.
    size_t asked = f.requesters->shown().size();
    // The task's name is what sets this second open apart from the first: as "Workbench" it must
    // be served without a requester. The name is changed back after the reads so that later code
    // on this thread is not taken for the desktop.
    SetTaskName(FindTask(), "Workbench");
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Documents/Project plan", MODE_OLDFILE, &fh).ok());
    std::string seen;
    char piece[480];
    // The limit, 10000 reads of 480 bytes or 4,800,000 bytes, turns a document that never ends
    // into a failed comparison instead of a test that hangs.
    for (int reads = 0; reads < 10000; ++reads) {
        // The buffer is filled with a known byte before each read, so bytes that are counted as
        // read but never written show up as a difference from the export.
        std::memset(piece, 0x55, sizeof piece);
        DosReply r = dos.Read(fh, piece, sizeof piece);
        ASSERT_GE(r.res1, 0);
        if (r.res1 == 0) break;
        seen.append(piece, static_cast<size_t>(r.res1));
    }
    LONG position = static_cast<LONG>(dos.Seek(fh, 0, OFFSET_CURRENT).res1);
    dos.Close(fh);
    SetTaskName(FindTask(), "host thread");
    EXPECT_EQ(whole, seen);
    EXPECT_EQ(static_cast<LONG>(whole.size()), position) << "the position moved with the reads";
    EXPECT_EQ(asked, f.requesters->shown().size()) << "the desktop is not asked";
}

TEST(DosRules, AZeroLockIsTheRoot) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    auto fib = std::make_unique<FileInfoBlock>();
    DosReply examined = dos.Examine(0, fib.get());
    ASSERT_EQ(DOSTRUE, examined.res1) << examined.res2;
    EXPECT_EQ("GoogleDrive", fibName(*fib));
    EXPECT_EQ(ST_ROOT, fib->fib_DirEntryType);
    // ExNext goes on from the block that Examine filled, again with the zero lock, so the whole
    // listing of the root works without a real lock.
    EXPECT_EQ(DOSTRUE, dos.ExNext(0, fib.get()).res1) << "the root's entries follow";
    InfoData info;
    EXPECT_EQ(DOSTRUE, dos.Info(0, &info).res1);
    DosReply parent = dos.ParentDir(0);
    EXPECT_EQ(0, parent.res1) << "the root has no parent";
    // The second result has to be zero as well, since that is what tells "no parent" from a failed
    // call.
    EXPECT_EQ(0, parent.res2);
    ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
    // The zero lock and a real lock on the root are different values for the same object, so
    // SameLock must compare what they stand for.
    EXPECT_EQ(DOSTRUE, dos.SameLock(0, root.bptr()).res1);
    ScopedDosLock docs(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    EXPECT_EQ(DOSFALSE, dos.SameLock(0, docs.bptr()).res1);
    EXPECT_EQ(0, dos.DupLock(0).res1) << "a copy of the root's zero lock is the zero lock";
    FileHandle* fh = nullptr;
    EXPECT_EQ(ERROR_OBJECT_WRONG_TYPE, dos.OpenFromLock(0, &fh).res2) << "the root is a folder";
    // Giving back the zero lock succeeds and does nothing, so a caller need not treat it apart.
    EXPECT_EQ(DOSTRUE, dos.UnLock(0).res1);
}

// Addresses that no longer name, or never named, a lock or an open file of the
// volume are refused before they are followed.
TEST(DosRules, StaleAndForeignAddressesAreRefused) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The plain reply is kept, not a scoped lock, because its value is used again below after the
    // lock has been given back.
    DosReply first = dos.Lock(0, "Readme.txt", SHARED_LOCK);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(DOSTRUE, dos.UnLock(first.res1).res1);
    // Another holder's lock, made after the first was given back.
    ScopedDosLock other(dos, dos.Lock(0, "Readme.txt", EXCLUSIVE_LOCK));
    ASSERT_TRUE(other.ok());
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Documents/Reports/2016/Quarterly report.txt", MODE_OLDFILE, &fh).ok());
    // A BPTR is an address divided by four. The handle's fh_Arg1 is the volume's address for the
    // open file, so shifting it right by two gives a well-formed BPTR that leads to something
    // other than a lock.
    BPTR handleAsLock = static_cast<BPTR>(static_cast<uintptr_t>(fh->fh_Arg1) >> 2);
    auto fib = std::make_unique<FileInfoBlock>();
    // The error tells two cases apart: ERROR_OBJECT_WRONG_TYPE for an address the volume knows but
    // as the other kind, ERROR_INVALID_LOCK for one it does not know now. 0x1234 would lead to
    // address 0x48D0, so following it before checking could crash.
    struct Case {
        const char* what;
        BPTR lock;
        LONG error;
    } locks[] = {{"a lock given back", first.res1, ERROR_INVALID_LOCK},
                 {"an open file", handleAsLock, ERROR_OBJECT_WRONG_TYPE},
                 {"never a lock", 0x1234, ERROR_INVALID_LOCK}};
    for (const Case& c : locks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error, dos.UnLock(c.lock).res2);
        EXPECT_EQ(c.error, dos.Lock(c.lock, "x", SHARED_LOCK).res2);
        EXPECT_EQ(c.error, dos.DupLock(c.lock).res2);
        EXPECT_EQ(c.error, dos.ParentDir(c.lock).res2);
        EXPECT_EQ(c.error, dos.Examine(c.lock, fib.get()).res2);
        // The second lock is a good one, so the error must come from the first.
        EXPECT_EQ(c.error, dos.SameLock(c.lock, other.bptr()).res2);
    }
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Readme.txt", SHARED_LOCK).res2)
        << "the other holder's exclusive lock still stands";

    // An open file after its close, and a lock where an open file belongs.
    FileHandle stale = *fh;
    ASSERT_TRUE(dos.Close(fh).ok());
    FileHandle lockAsHandle;
    // This is the reverse of the shift above: the lock's BPTR times four is its address, put where
    // an open file's would be.
    lockAsHandle.fh_Arg1 = static_cast<intptr_t>(static_cast<uintptr_t>(other.bptr()) << 2);
    struct HandleCase {
        const char* what;
        FileHandle* fh;
        LONG error;
    } handles[] = {{"closed", &stale, ERROR_INVALID_LOCK},
                   {"a lock", &lockAsHandle, ERROR_OBJECT_WRONG_TYPE}};
    char buffer[8];
    for (const HandleCase& c : handles) {
        SCOPED_TRACE(c.what);
        DosReply read = dos.Read(c.fh, buffer, 8);
        EXPECT_EQ(-1, read.res1);
        EXPECT_EQ(c.error, read.res2);
        EXPECT_EQ(c.error, dos.Write(c.fh, "x", 1).res2);
        EXPECT_EQ(-1, dos.Seek(c.fh, 0, OFFSET_BEGINNING).res1);
        EXPECT_EQ(c.error, dos.Seek(c.fh, 0, OFFSET_BEGINNING).res2);
        EXPECT_EQ(c.error, dos.ExamineFH(c.fh, fib.get()).res2);
        EXPECT_EQ(c.error, dos.DupLockFromFH(c.fh).res2);
        // ACTION_END is the packet a Close sends. It goes out directly here with just the address,
        // so these two handles on the stack are not passed to Close.
        EXPECT_EQ(c.error, dos.Packet(ACTION_END, c.fh->fh_Arg1).res2);
    }
    EXPECT_TRUE(other.unlock().ok()) << "the other holder's lock was never released by them";
}

// windows-1250 holds no 'ñ': the name shows 127 in its place, never 'ń' (0xF1),
// and a rename sends only what the user changed.
TEST(DosRules, NamesKeepWhatTheCodePageCannotShow) {
    DriveFixture f;
    struct Case {
        const char* title;
        // Some literals are split after \x7F because a hex escape takes in all hex digits that
        // follow, and the 'a' or 'A' of the next letters would be read as part of it.
        std::string shown, renamed, stored;
    } cases[] = {
        {"señor", "se\x7For", "se\x7For2", "señor2"},
        {"niño ñ", "ni\x7Fo \x7F", "Ni\x7Fo \x7F", "Niño ñ"},
        {"a:b ñ", "a|b \x7F", "a|b \x7F \xF5", "a:b ñ ő"},
        {"ñandú",
         "\x7F"
         "and\xFA",
         "\x7F"
         "AND\xFA",
         "ñANDú"},
    };
    // The ids are kept in the order of the cases, so ids[i] still finds the object after its title
    // has changed.
    std::vector<std::string> ids;
    for (const Case& c : cases)
        ids.push_back(f.emulator.state().add(c.title, "text/plain", "", "x"));
    DosDevice& dos = f.mount();
    auto fib = std::make_unique<FileInfoBlock>();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.title);
        ScopedDosLock lock(dos, dos.Lock(0, c.shown.c_str(), SHARED_LOCK));
        ASSERT_TRUE(lock.ok()) << lock.error();
        ASSERT_TRUE(dos.Examine(lock.bptr(), fib.get()).ok());
        EXPECT_EQ(c.shown, fibName(*fib));
        // The lock is given back first, so the rename meets no hold on the object.
        lock.unlock();
        DosReply r = dos.Rename(0, c.shown.c_str(), 0, c.renamed.c_str());
        ASSERT_TRUE(r.ok()) << r.res2;
        EXPECT_EQ(c.stored, f.emulator.state().get(ids[i])->title);
    }
}

TEST(DosRules, LongNamesAreCutWhileMountedAsAfterARemount) {
    DriveFixture f;
    std::string typed(106, 'n');
    // The name is 100 times 'n' followed by "tail42", 106 characters in all, so a cut at 100 takes
    // away exactly the tail.
    typed.replace(100, 6, "tail42");
    {
        DosDevice& dos = f.mount();
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, typed.c_str(), MODE_NEWFILE, &fh).ok());
        ASSERT_EQ(1, dos.Write(fh, "x", 1).res1);
        ASSERT_TRUE(dos.Close(fh).ok());
        ScopedDosLock lock(dos, dos.Lock(0, typed.c_str(), SHARED_LOCK));
        ASSERT_TRUE(lock.ok()) << "the name as typed finds it";
        auto fib = std::make_unique<FileInfoBlock>();
        ASSERT_TRUE(dos.Examine(lock.bptr(), fib.get()).ok());
        EXPECT_EQ(typed.substr(0, 100), fibName(*fib));
        EXPECT_NE("", f.idOf(typed)) << "the drive holds the name whole";
        // The lock has to go before the device does. Left to the end of the block, it would be
        // given back to a device that no longer exists.
        lock.unlock();
        f.device.reset();
    }
    // The second mount knows the name only from the drive, where it is whole, and must arrive at
    // the same 100 characters.
    DosDevice& again = f.mount();
    ScopedDosLock lock(again, again.Lock(0, typed.substr(0, 100).c_str(), SHARED_LOCK));
    ASSERT_TRUE(lock.ok());
    auto fib = std::make_unique<FileInfoBlock>();
    ASSERT_TRUE(again.Examine(lock.bptr(), fib.get()).ok());
    EXPECT_EQ(typed.substr(0, 100), fibName(*fib));
}

} // namespace
