// Browsing the drive through the DOS client: listing, resolution, locks,
// examine and volume info, against the emulator.
#include "dos/scoped_dos_lock.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"

#include <map>
#include <set>

namespace {

// Every entry of the folder at lock, by enumeration.
std::vector<FileInfoBlock> enumerate(DosDevice& dos, BPTR lock, DosReply* last = nullptr) {
    std::vector<FileInfoBlock> entries;
    FileInfoBlock fib;
    // Examine describes the folder and sets the cursor in fib that ExNext reads and moves on, so
    // the same block has to go through the whole loop.
    EXPECT_TRUE(dos.Examine(lock, &fib).ok());
    for (;;) {
        DosReply r = dos.ExNext(lock, &fib);
        // Stops on any refusal, not only at the end of the folder; a caller that must tell the two
        // apart passes last and looks at res2.
        if (!r.ok()) {
            if (last) *last = r;
            break;
        }
        entries.push_back(fib);
    }
    return entries;
}

TEST(VolumeBrowse, FortyEntryFolderIsListedInThreePagesInReplyOrder) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    f.emulator.clearRequests();
    ScopedDosLock lock(dos, dos.Lock(0, "Forty", SHARED_LOCK));
    ASSERT_TRUE(lock.ok()) << lock.error();
    // The root was listed on the way; the folder itself is listed by its
    // enumeration, once, not by the lock or its Examine.
    f.emulator.clearRequests();
    FileInfoBlock own{};
    ASSERT_EQ(DOSTRUE, dos.Examine(lock.bptr(), &own).res1);
    EXPECT_EQ(0u, requestsTo(f.emulator, "/drive/v2/files", "GET").size());
    DosReply last;
    auto entries = enumerate(dos, lock.bptr(), &last);
    EXPECT_EQ(1u, requestsTo(f.emulator, "/drive/v2/files", "GET").size());
    ASSERT_EQ(40u, entries.size());
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%02d.txt", i + 1);
        EXPECT_EQ(name, fibName(entries[i]));
    }
    EXPECT_EQ(DOSFALSE, last.res1);
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, last.res2);
}

TEST(VolumeBrowse, PagesCarryTheTokenOfThePageBefore) {
    DriveFixture f;
    f.config.pageSize = 16; // the page size is a setting: 40 entries in three pages
    DosDevice& dos = f.mount();
    ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
    ASSERT_TRUE(root.ok());
    f.emulator.clearRequests();
    ScopedDosLock lock(dos, dos.Lock(0, "forty", SHARED_LOCK));
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(40u, enumerate(dos, lock.bptr()).size());
    std::vector<std::string> queries;
    for (const auto& r : requestsTo(f.emulator, "/drive/v2/files")) queries.push_back(r.query);
    ASSERT_EQ(3u, queries.size());
    EXPECT_EQ(std::string::npos, queries[0].find("pageToken"));
    EXPECT_NE(std::string::npos, queries[1].find("pageToken="));
    EXPECT_NE(std::string::npos, queries[2].find("pageToken="));
    EXPECT_NE(std::string::npos, queries[0].find("maxResults=16"));
    EXPECT_NE(std::string::npos, queries[0].find("in parents"));
}

TEST(VolumeBrowse, PathsResolveAsDosPathsDo) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // Bases one and two levels below the root. They are shared locks because several cases lock
    // these same folders again, and an exclusive one would make those fail with
    // ERROR_OBJECT_IN_USE.
    ScopedDosLock docs(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    ASSERT_TRUE(docs.ok());
    ScopedDosLock reports(dos, dos.Lock(0, "Documents/Reports", SHARED_LOCK));
    ASSERT_TRUE(reports.ok());
    // Names are taken one part at a time and an empty part steps to the parent. "//Readme.txt"
    // from Reports goes to Documents, then the root, then the file, while the single trailing
    // slash of "Reports/2016/" adds no step. A part before a colon, x as well as GoogleDrive,
    // restarts at the root, so "x:Reports/2016" looks for Reports there and finds none.
    struct Case {
        BPTR base;
        const char* path;
        const char* expect; // name of the node reached, or nullptr for not found
        LONG error;
    } cases[] = {
        {0, "GoogleDrive:", "GoogleDrive", 0},
        {0, "", "GoogleDrive", 0},
        {0, "DOCUMENTS/reports/2016", "2016", 0},             // A-Z fold either way
        {0, "documents//readme.txt", "Readme.txt", 0},        // 'a//b': a, parent, b
        {docs.bptr(), "/readme.txt", "Readme.txt", 0},        // '/x' from a folder: parent then x
        {docs.bptr(), "x:Documents/Reports/2016", "2016", 0}, // a volume part: from the root
        {docs.bptr(), "x:Reports/2016", nullptr, ERROR_OBJECT_NOT_FOUND}, // not from the lock
        {docs.bptr(), ":Readme.txt", "Readme.txt", 0},
        {docs.bptr(), "Reports/2016/", "2016", 0},
        {0, "/", "GoogleDrive", 0}, // a parent step at the root stays there
        {0, "//", "GoogleDrive", 0},
        {docs.bptr(), "/", "GoogleDrive", 0},     // one level down: the root
        {reports.bptr(), "/", "Documents", 0},    // two levels down: one level up
        {reports.bptr(), "//", "GoogleDrive", 0}, // two parent steps
        {reports.bptr(), "//Readme.txt", "Readme.txt", 0},
        {0, "Documents/Reports//", "Documents", 0},      // a trailing '//' is a parent step
        {docs.bptr(), "", "Documents", 0},               // the empty path names the lock
        {docs.bptr(), "GoogleDrive:", "GoogleDrive", 0}, // a path ending in ':' is the root
        {0, "GoogleDrive:Documents/Reports", "Reports", 0},
        {0, ":Readme.txt", "Readme.txt", 0},
        {0, "GoogleDrive:/", "GoogleDrive", 0},
        {0, "Readme.txt/x", nullptr, ERROR_OBJECT_NOT_FOUND},
        {0, "no such file", nullptr, ERROR_OBJECT_NOT_FOUND},
        {0, "ŽLUŤOUČKÝ KŮŇ.txt", nullptr, ERROR_OBJECT_NOT_FOUND}, // only A-Z fold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedDosLock lock(dos, dos.Lock(c.base, c.path, SHARED_LOCK));
        if (c.expect == nullptr) {
            EXPECT_FALSE(lock.ok());
            EXPECT_EQ(c.error, lock.error());
            continue;
        }
        ASSERT_TRUE(lock.ok()) << lock.error();
        FileInfoBlock fib;
        ASSERT_TRUE(dos.Examine(lock.bptr(), &fib).ok());
        // The name examined is the drive's own spelling, not the one asked for:
        // "documents//readme.txt" has to give Readme.txt.
        EXPECT_EQ(c.expect, fibName(fib));
    }
}

TEST(VolumeBrowse, RootChildrenHaveEmptyParentAndNamesAreConverted) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    std::set<std::string> names;
    {
        // An examine of lock 0 is an examine-next: the root needs a lock of its own.
        ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
        ASSERT_TRUE(root.ok());
        for (const FileInfoBlock& fib : enumerate(dos, root.bptr())) names.insert(fibName(fib));
    }
    EXPECT_TRUE(names.count("Documents"));
    EXPECT_TRUE(names.count("Readme.txt"));
    EXPECT_TRUE(names.count("Notes| draft.txt")); // ':' arrives as '|'
    // windows-1250: Ž=0x8E l u ť=0x9D o u č=0xE8 k ý=0xFD space k ů=0xF9 ň=0xF2
    EXPECT_TRUE(names.count("\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2.txt"));
    // The converted name resolves back.
    ScopedDosLock lock(dos, dos.Lock(0, "\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2.txt", SHARED_LOCK));
    EXPECT_TRUE(lock.ok());
}

TEST(VolumeBrowse, ListingThatFailsGives213AndListsAgainWithoutDuplicates) {
    DriveFixture f;
    f.config.pageSize = 16; // the 40-entry folder comes in three pages
    DosDevice& dos = f.mount();
    // Done before the fault is set: from here on the first matching GET is page one of Forty, so
    // the second is the page that fails. Had the root still to be listed, its requests would be
    // counted too.
    ASSERT_TRUE(dos.Lock(0, "Readme.txt", SHARED_LOCK).ok()); // the root is listed
    emu::Fault fault;
    fault.pattern = "/drive/v2/files";
    fault.method = "GET";
    fault.nth = 2;   // the second page of the 40-entry folder
    fault.times = 0; // and every repeat of it
    fault.status = 500;
    f.emulator.addFault(fault);
    // Page one arrives and page two fails, so the lookup fails as a whole, although entry-01.txt
    // was on the page that did arrive.
    DosReply failed = dos.Lock(0, "Forty/entry-01.txt", SHARED_LOCK);
    EXPECT_EQ(0, failed.res1);
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, failed.res2);
    f.emulator.clearFaults();
    ScopedDosLock forty(dos, dos.Lock(0, "Forty", SHARED_LOCK));
    ASSERT_TRUE(forty.ok());
    // Exactly 40: had the 16 entries of the failed attempt been kept beside the new listing, there
    // would be 56.
    EXPECT_EQ(40u, enumerate(dos, forty.bptr()).size());
}

TEST(VolumeBrowse, LockOperations) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    ScopedDosLock a(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    ASSERT_TRUE(a.ok());
    DosReply b = dos.Lock(0, "readme.txt", EXCLUSIVE_LOCK);
    EXPECT_EQ(0, b.res1);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, b.res2);
    ScopedDosLock shared(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(DOSTRUE, dos.SameLock(a.bptr(), shared.bptr()).res1);
    ScopedDosLock dup(dos, dos.DupLock(a.bptr()));
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(DOSTRUE, dos.SameLock(a.bptr(), dup.bptr()).res1);
    ScopedDosLock parent(dos, dos.ParentDir(a.bptr()));
    ASSERT_TRUE(parent.ok());
    FileInfoBlock fib;
    ASSERT_TRUE(dos.Examine(parent.bptr(), &fib).ok());
    EXPECT_EQ(ST_ROOT, fib.fib_DirEntryType);
    // The root has no parent. Both results are 0, so this can be told from a failure, which sets
    // an error code in res2.
    DosReply rootParent = dos.ParentDir(parent.bptr());
    EXPECT_EQ(0, rootParent.res1);
    EXPECT_EQ(0, rootParent.res2);
    EXPECT_EQ(DOSFALSE, dos.SameLock(a.bptr(), parent.bptr()).res1);
    EXPECT_EQ(DOSFALSE, dos.SameLock(a.bptr(), 0).res1);
    EXPECT_EQ(DOSTRUE, dos.SameLock(parent.bptr(), 0).res1) << "a zero lock is the root";
    {
        // An exclusive lock stands alone: granted only on an object nobody holds,
        // and no lock is granted beside it.
        ScopedDosLock sharedFirst(dos, dos.Lock(0, "Documents", SHARED_LOCK));
        ASSERT_TRUE(sharedFirst.ok());
        EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Documents", EXCLUSIVE_LOCK).res2);
        sharedFirst.unlock();
        ScopedDosLock exclusive(dos, dos.Lock(0, "Documents", EXCLUSIVE_LOCK));
        ASSERT_TRUE(exclusive.ok()) << exclusive.error();
        EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Lock(0, "Documents", SHARED_LOCK).res2);
    }
    EXPECT_EQ(DOSFALSE, dos.Inhibit(true).res1); // locks are outstanding
    // The four locks taken above are released, each with its reply checked; with the inner block's
    // own locks already gone, nothing is held and the same Inhibit succeeds.
    for (ScopedDosLock* l : {&a, &shared, &dup, &parent}) EXPECT_EQ(DOSTRUE, l->unlock().res1);
    EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1);
}

TEST(VolumeBrowse, EnumeratesSmallAndEmptyFoldersAndRefusesForeignCursors) {
    DriveFixture f;
    f.emulator.state().add("Empty", emu::kFolderMime, "");
    // add returns the id, which the files below need as their parent; an empty parent places an
    // entry in the root.
    std::string three = f.emulator.state().add("Three", emu::kFolderMime, "");
    for (const char* n : {"a", "b", "c"}) f.emulator.state().add(n, "text/plain", three, n);
    DosDevice& dos = f.mount();
    ScopedDosLock t(dos, dos.Lock(0, "Three", SHARED_LOCK));
    ASSERT_TRUE(t.ok());
    DosReply last;
    auto entries = enumerate(dos, t.bptr(), &last);
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("a", fibName(entries[0]));
    EXPECT_EQ("c", fibName(entries[2]));
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, last.res2);
    ScopedDosLock e(dos, dos.Lock(0, "Empty", SHARED_LOCK));
    ASSERT_TRUE(e.ok());
    FileInfoBlock fib;
    ASSERT_TRUE(dos.Examine(e.bptr(), &fib).ok());
    EXPECT_EQ(ST_USERDIR, fib.fib_DirEntryType);
    DosReply next = dos.ExNext(e.bptr(), &fib);
    EXPECT_EQ(DOSFALSE, next.res1);
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, next.res2);
    // A block that no examine prepared carries no valid cursor.
    FileInfoBlock forged;
    // A non-zero key that points at real memory but at no entry: even with a valid lock it must be
    // answered with the end of the listing, not followed.
    forged.fib_DiskKey = reinterpret_cast<intptr_t>(&forged);
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, dos.ExNext(e.bptr(), &forged).res2);
}

TEST(VolumeBrowse, OfTwoEqualTitlesTheEarlierKeepsTheNameAndTheOtherIsNumbered) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    ScopedDosLock twins(dos, dos.Lock(0, "Twins", SHARED_LOCK));
    ASSERT_TRUE(twins.ok());
    auto entries = enumerate(dos, twins.bptr());
    ASSERT_EQ(2u, entries.size()) << "both are listed";
    EXPECT_EQ("Duplicate.txt", fibName(entries[0]));
    EXPECT_EQ("Duplicate (2).txt", fibName(entries[1]));
    struct {
        const char* path;
        const char* content;
    } cases[] = {{"Twins/duplicate.txt", "first\n"}, {"Twins/Duplicate (2).txt", "second\n"}};
    // Opening by each listed name shows which file it leads to: the plain name, here in lower
    // case, to the earlier one and the numbered name to the later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, c.path, ACTION_FINDINPUT, &fh).ok());
        // Zeroed and longer than either text (6 and 7 bytes), so what Read brings in stays
        // terminated for the string comparison.
        char text[16] = {};
        EXPECT_EQ(static_cast<LONG>(std::strlen(c.content)), dos.Read(fh, text, sizeof text).res1);
        EXPECT_STREQ(c.content, text);
        dos.Close(fh);
    }
}

TEST(VolumeBrowse, ExaminingAFileLeavesTheCursorOnItsNextEntry) {
    DriveFixture f;
    std::string three = f.emulator.state().add("Three", emu::kFolderMime, "");
    for (const char* n : {"a", "b", "c"}) f.emulator.state().add(n, "text/plain", three, n);
    DosDevice& dos = f.mount();
    ScopedDosLock b(dos, dos.Lock(0, "Three/b", SHARED_LOCK));
    ASSERT_TRUE(b.ok());
    FileInfoBlock fib;
    ASSERT_EQ(DOSTRUE, dos.Examine(b.bptr(), &fib).res1);
    EXPECT_EQ("b", fibName(fib));
    EXPECT_EQ(ST_FILE, fib.fib_DirEntryType);
    // The lock is on a file, not a folder. Its Examine puts the cursor on the entry after b, so
    // this ExNext gives c, and the one after it finds the end.
    ASSERT_EQ(DOSTRUE, dos.ExNext(b.bptr(), &fib).res1);
    EXPECT_EQ("c", fibName(fib)) << "the file's next sibling";
    DosReply end = dos.ExNext(b.bptr(), &fib);
    EXPECT_EQ(DOSFALSE, end.res1);
    EXPECT_EQ(ERROR_NO_MORE_ENTRIES, end.res2);
}

TEST(VolumeBrowse, SizesOfDocumentsEmptyAndLargeFiles) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The sizes are 128 MiB, zero and 5,243,003 bytes (5 x 1,048,576 + 123); an empty file must
    // still examine as a file.
    struct Case {
        const char* path;
        LONG size;
    } cases[] = {{"Documents/Project plan", 134217728},
                 {"Empty file.txt", 0},
                 {"big.bin", 5 * 1024 * 1024 + 123}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedDosLock l(dos, dos.Lock(0, c.path, SHARED_LOCK));
        ASSERT_TRUE(l.ok());
        FileInfoBlock fib;
        ASSERT_TRUE(dos.Examine(l.bptr(), &fib).ok());
        EXPECT_EQ(c.size, fib.fib_Size);
        EXPECT_EQ(ST_FILE, fib.fib_DirEntryType);
        // ds_Days counts from 1 January 1978: 13,879 days to the start of 2016 and 215 more to 3
        // August.
        EXPECT_EQ(14094, fib.fib_Date.ds_Days); // 2016-08-03
    }
}

// A drive larger than 2^31 blocks of 1 KiB (2 TiB; plans of 5 TB and more
// exist) is told in larger blocks: its size and use stay right, never wrap.
TEST(VolumeBrowse, InfoTellsLargeDrivesInLargerBlocks) {
    struct Case {
        int64_t total;
        LONG bytesPerBlock;
    };
    const Case cases[] = {
        {(2LL << 40) - 1024, 1024}, // the most that 1 KiB blocks tell
        {5LL << 40, 4096},          // 5 TiB
        {30LL << 40, 16384},        // 30 TiB
        {1LL << 62, 1 << 30},       // beyond what the counts hold: they stop
    };
    for (const Case& c : cases) {
        DriveFixture f;
        f.emulator.state().quotaTotal = c.total;
        DosDevice& dos = f.mount();
        InfoData info;
        ASSERT_EQ(DOSTRUE, dos.Info(0, &info).res1);
        SCOPED_TRACE(c.total);
        EXPECT_EQ(c.bytesPerBlock, info.id_BytesPerBlock);
        int64_t shown = int64_t{info.id_NumBlocks} * info.id_BytesPerBlock;
        if (c.total / c.bytesPerBlock <= 0x7FFFFFFF) {
            EXPECT_LE(shown, c.total);
            EXPECT_GT(shown + info.id_BytesPerBlock, c.total);
        } else {
            EXPECT_EQ(0x7FFFFFFF, info.id_NumBlocks);
        }
        EXPECT_GE(info.id_NumBlocksUsed, 0);
        EXPECT_LE(info.id_NumBlocksUsed, info.id_NumBlocks);
    }
}

TEST(VolumeBrowse, InfoReportsTheQuotaInBlocks) {
    DriveFixture f;
    // In blocks of 1024 bytes this quota is 16,106,127,360 / 1024 = 15,728,640. The LL keeps the
    // shift from overflowing an int.
    f.emulator.state().quotaTotal = 15LL << 30;
    DosDevice& dos = f.mount();
    InfoData info;
    EXPECT_EQ(DOSTRUE, dos.Info(0, &info).res1);
    EXPECT_EQ(15728640, info.id_NumBlocks);
    EXPECT_EQ(f.emulator.state().bytesUsed() / 1024, info.id_NumBlocksUsed);
    EXPECT_EQ(1024, info.id_BytesPerBlock);
    EXPECT_EQ(ID_DOS_DISK, info.id_DiskType);
    EXPECT_EQ(ID_VALIDATED, info.id_DiskState);
    EXPECT_NE(0, info.id_VolumeNode);
    EXPECT_EQ(0, info.id_InUse);
    ScopedDosLock a(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    // A wrong value put in on purpose: the 0 checked next must have been written by Info, not left
    // from the call before.
    info.id_InUse = -5;
    EXPECT_EQ(DOSTRUE, dos.Info(a.bptr(), &info).res1);
    EXPECT_EQ(0, info.id_InUse) << "one lock: not in use";
    ScopedDosLock b(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    EXPECT_EQ(DOSTRUE, dos.DiskInfo(&info).res1);
    EXPECT_EQ(DOSTRUE, info.id_InUse) << "two locks: in use";
}

TEST(VolumeBrowse, EveryFolderOfTheDemoDriveCanBeWalked) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    std::vector<std::string> folders = {""};
    size_t seen = 0;
    while (!folders.empty()) {
        std::string path = folders.back();
        folders.pop_back();
        ScopedDosLock l(dos, dos.Lock(0, path.c_str(), SHARED_LOCK));
        ASSERT_TRUE(l.ok()) << path;
        for (const FileInfoBlock& fib : enumerate(dos, l.bptr())) {
            seen++;
            if (fib.fib_DirEntryType == ST_USERDIR)
                folders.push_back(path + (path.empty() ? "" : "/") + fibName(fib));
        }
    }
    size_t expected = 0;
    for (const auto& file : f.emulator.state().summary())
        if (!file.trashed) expected++;
    // And the root's "Shared drives" and "Shared with me", empty here.
    EXPECT_EQ(expected + 2, seen);
}

} // namespace
