// Changes to the drive that must not happen, or that fail: names that name no
// new object, moves into the object itself, names sought where no folder is,
// and failed requests. Each leaves the drive and the volume's picture of it as
// they were, and sends nothing that it need not send.
#include "dos/scoped_dos_lock.h"
#include "support/drive_fixture.h"

#include <functional>

namespace {

// The requests that would change the drive (everything but GET).
std::vector<std::string> changesSent(const emu::Emulator& e) {
    // The log is read in the order the requests came, so the result keeps that order. The tests
    // call clearRequests just before the part they judge; an empty result then means that part
    // asked for nothing but reads.
    std::vector<std::string> out;
    for (const auto& r : e.requests())
        if (r.method != "GET") out.push_back(r.method + " " + r.path);
    return out;
}

// The names of the folder at path, by enumeration.
std::vector<std::string> namesIn(DosDevice& dos, const char* path) {
    std::vector<std::string> names;
    ScopedDosLock folder(dos, dos.Lock(0, path, SHARED_LOCK));
    // A function that returns a value cannot use ASSERT_TRUE, so a failed lock is recorded with
    // its path and the function goes on.
    EXPECT_TRUE(folder.ok()) << path;
    FileInfoBlock fib;
    // Examine fills the block that ExNext then steps through, so it has to come first, and the
    // same block has to serve both. The names come in ExNext's order, so comparing two lists also
    // compares their order.
    if (!dos.Examine(folder.bptr(), &fib).ok()) return names;
    while (dos.ExNext(folder.bptr(), &fib).ok()) names.push_back(fibName(fib));
    return names;
}

// The name the object at path shows, and the name of its folder.
struct Placed {
    // Folder stays empty when the object has no parent, as with the root, or when the parent
    // cannot be examined.
    std::string name, folder;
};
Placed placeOf(DosDevice& dos, const char* path) {
    Placed out;
    ScopedDosLock lock(dos, dos.Lock(0, path, SHARED_LOCK));
    // A failed lock is turned into a name no object has, such as "<205>" for
    // ERROR_OBJECT_NOT_FOUND, so a failed comparison prints the DOS error.
    if (!lock.ok()) return {"<" + std::to_string(lock.error()) + ">", ""};
    FileInfoBlock fib;
    dos.Examine(lock.bptr(), &fib);
    out.name = fibName(fib);
    ScopedDosLock parent(dos, dos.ParentDir(lock.bptr()));
    // The block is used a second time here, which is possible because the object's own name has
    // already been copied out.
    if (parent.ok() && dos.Examine(parent.bptr(), &fib).ok()) out.folder = fibName(fib);
    return out;
}

using Change = std::function<DosReply(DosDevice&)>;

// In these names nothing is left after the last slash or colon: "newdir/" leaves an empty last
// part after "newdir". That holds even where the part before it exists: "Documents/" does not mean
// moving the file into Documents under its old name.
TEST(Changes, ANameEndingInSlashOrColonIsRefusedAndNothingIsSent) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The id is taken before the attempts, so the last check finds the file even if a rename had
    // changed its title.
    const std::string readme = f.idOf("Readme.txt");
    ScopedDosLock docs(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    ASSERT_TRUE(docs.ok());
    FileHandle* fh = nullptr;
    struct Case {
        const char* what;
        Change change;
    } cases[] = {
        {"folder 'newdir/'", [](DosDevice& d) { return d.CreateDir(0, "newdir/"); }},
        {"folder 'GoogleDrive:'", [](DosDevice& d) { return d.CreateDir(0, "GoogleDrive:"); }},
        {"folder '' in a folder", [&](DosDevice& d) { return d.CreateDir(docs.bptr(), ""); }},
        {"file 'new.txt/'",
         [&](DosDevice& d) { return d.Open(0, "new.txt/", ACTION_FINDOUTPUT, &fh); }},
        {"file 'new.txt/' in a folder",
         [&](DosDevice& d) { return d.Open(docs.bptr(), "new.txt/", ACTION_FINDOUTPUT, &fh); }},
        {"rename to 'nowhere/'",
         [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "nowhere/"); }},
        {"rename to 'Documents/'",
         [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "Documents/"); }},
        {"rename to 'GoogleDrive:'",
         [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "GoogleDrive:"); }},
    };
    std::vector<std::string> rootBefore = namesIn(dos, "");
    // Mounting, locking and listing are done by now, so the log holds just what the cases cause.
    f.emulator.clearRequests();
    // The cases run one after another on the same mount, and the checks after the loop cover them
    // all together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DosReply r = c.change(dos);
        EXPECT_EQ(DOSFALSE, r.res1);
        EXPECT_EQ(ERROR_INVALID_COMPONENT_NAME, r.res2);
    }
    EXPECT_TRUE(changesSent(f.emulator).empty());
    EXPECT_EQ(rootBefore, namesIn(dos, "")) << "nothing titled '' appeared";
    EXPECT_EQ("Readme.txt", f.emulator.state().get(readme)->title);
}

TEST(Changes, AMoveIntoTheObjectItselfOrBelowItIsRefusedAndNothingIsSent) {
    DriveFixture f;
    // An empty parent id puts the folder in the root, which the comparison with rootId below
    // confirms.
    std::string sub = f.emulator.state().add("Sub", emu::kFolderMime, "");
    std::string inner = f.emulator.state().add("inner", emu::kFolderMime, sub);
    DosDevice& dos = f.mount();
    ScopedDosLock subLock(dos, dos.Lock(0, "Sub", SHARED_LOCK));
    ASSERT_TRUE(subLock.ok());
    // The destination's folder is compared with the object before a missing part counts:
    // "SUB/Inner/missing/x" gives ERROR_OBJECT_IN_USE although "missing" does not exist, because
    // the path has already passed through Sub. "missing/y" never meets the object, so it gives
    // ERROR_OBJECT_NOT_FOUND. Names match without regard to case.
    struct Case {
        BPTR fromLock;
        const char *from, *to;
        LONG error;
    } cases[] = {
        {0, "Sub", "Sub/inner/x", ERROR_OBJECT_IN_USE},
        {0, "Sub", "Sub/x", ERROR_OBJECT_IN_USE},
        {0, "sub", "SUB/Inner/missing/x", ERROR_OBJECT_IN_USE}, // below, where nothing is yet
        {0, "Sub/inner", "Sub/inner/x", ERROR_OBJECT_IN_USE},
        {subLock.bptr(), "", "Sub/inner/x", ERROR_OBJECT_IN_USE}, // named by its lock
        {0, "Readme.txt", "Readme.txt/y", ERROR_OBJECT_IN_USE},   // into a file: itself
        {0, "Readme.txt", "missing/y", ERROR_OBJECT_NOT_FOUND},   // a folder on the way is missing
        {0, "Readme.txt", "Empty file.txt/y", ERROR_OBJECT_NOT_FOUND}, // into another file
    };
    f.emulator.clearRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        // The destination lock is zero in all cases, so the new path starts at the root even where
        // the source is named by a lock on Sub.
        DosReply r = dos.Rename(c.fromLock, c.from, 0, c.to);
        EXPECT_EQ(DOSFALSE, r.res1);
        EXPECT_EQ(c.error, r.res2);
    }
    EXPECT_TRUE(changesSent(f.emulator).empty());
    // The emulator's state shows that the drive kept both parents; the lookups after it show that
    // the mounted volume still agrees.
    EXPECT_EQ(f.emulator.state().rootId(), f.emulator.state().get(sub)->parent);
    EXPECT_EQ(sub, f.emulator.state().get(inner)->parent);
    Placed placed = placeOf(dos, "Sub/inner");
    EXPECT_EQ("inner", placed.name);
    EXPECT_EQ("Sub", placed.folder);
    EXPECT_EQ("GoogleDrive", placeOf(dos, "Sub").folder);
    EXPECT_EQ("Readme.txt", placeOf(dos, "Readme.txt").name);
}

TEST(Changes, NoNameIsSoughtInsideAFileOrAFileNotYetCreated) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    const std::string readmeId = f.idOf("Readme.txt");
    FileHandle* fh = nullptr;
    // MODE_READWRITE creates the missing file but holds it shared. MODE_NEWFILE would hold it
    // exclusively and stand in the way of the second lock taken from the handle.
    ASSERT_TRUE(dos.Open(0, "new.txt", MODE_READWRITE, &fh).ok()); // nothing written yet
    ScopedDosLock fresh(dos, dos.DupLockFromFH(fh));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    ScopedDosLock readme(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK));
    ASSERT_TRUE(readme.ok());
    f.emulator.clearRequests();
    // The names looked up all exist in the root. A search that fell back to the root when its base
    // is not a folder would find them, and the delete below would then trash a real file.
    struct Case {
        const char* what;
        BPTR base;
        const char* name;
    } cases[] = {{"inside a new file", fresh.bptr(), "Readme.txt"},
                 {"inside a new file", fresh.bptr(), "Documents"},
                 {"inside a file", readme.bptr(), "Empty file.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.name);
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(c.base, c.name, SHARED_LOCK).res2);
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.DeleteFile(c.base, c.name).res2);
        // The new name starts at the root, where it would be allowed, so the refusal can come only
        // from the source's base.
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Rename(c.base, c.name, 0, "elsewhere").res2);
        // "sub" and "x" are names for new objects, so here it is the base that is not found, not
        // the name.
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.CreateDir(c.base, "sub").res2);
        FileHandle* inner = nullptr;
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Open(c.base, "x", ACTION_FINDOUTPUT, &inner).res2);
    }
    EXPECT_TRUE(changesSent(f.emulator).empty());
    EXPECT_FALSE(f.emulator.state().get(readmeId)->trashed);
    EXPECT_EQ("Readme.txt", placeOf(dos, "Readme.txt").name);
    fresh.unlock();
    // The handle has to come through the refusals intact, so its Close must still succeed.
    EXPECT_TRUE(dos.Close(fh).ok());
}

TEST(Changes, FailedRequestsLeaveTheVolumeAsTheDriveIs) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    const std::string readme = f.idOf("Readme.txt");
    struct Case {
        const char* what;
        const char *method, *pattern; // the request that fails
        Change change;
        LONG error;
        // The folder "GoogleDrive" is the name the root shows. The folder move also checks a file
        // inside Photos, which must still be reached by its old path.
        std::vector<std::pair<const char*, Placed>> present; // path: name and folder shown
        // These paths must not be found afterwards. The move lists its half-done states too:
        // "Documents/Readme.txt" would be moved but not renamed, "Moved.txt" renamed but not
        // moved.
        std::vector<const char*> absent;
    } cases[] = {
        {"folder creation",
         "POST",
         "/drive/v2/files",
         [](DosDevice& d) { return d.CreateDir(0, "Documents/made"); },
         ERROR_DISK_NOT_VALIDATED,
         {},
         {"Documents/made"}},
        {"trash",
         "PATCH",
         "/drive/v2/files/*",
         [](DosDevice& d) { return d.DeleteFile(0, "Readme.txt"); },
         ERROR_DISK_NOT_VALIDATED, // the service failed: the file is still there
         {{"Readme.txt", {"Readme.txt", "GoogleDrive"}}},
         {}},
        {"rename",
         "PATCH",
         "/drive/v2/files/*",
         [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "Renamed.txt"); },
         ERROR_DISK_NOT_VALIDATED,
         {{"Readme.txt", {"Readme.txt", "GoogleDrive"}}},
         {"Renamed.txt"}},
        {"move",
         "PATCH",
         "/drive/v2/files/*",
         [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "Documents/Moved.txt"); },
         ERROR_DISK_NOT_VALIDATED,
         {{"Readme.txt", {"Readme.txt", "GoogleDrive"}}},
         {"Documents/Moved.txt", "Documents/Readme.txt", "Moved.txt"}},
        {"folder move",
         "PATCH",
         "/drive/v2/files/*",
         [](DosDevice& d) { return d.Rename(0, "Photos", 0, "Documents/Photos"); },
         ERROR_DISK_NOT_VALIDATED,
         {{"Photos/holiday.jpg", {"holiday.jpg", "Photos"}}, {"Photos", {"Photos", "GoogleDrive"}}},
         {"Documents/Photos"}},
    };
    std::vector<std::string> rootBefore = namesIn(dos, "");
    std::vector<std::string> docsBefore = namesIn(dos, "Documents");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        emu::Fault fault;
        fault.method = c.method;
        fault.pattern = c.pattern;
        fault.times = 0; // every try fails
        f.emulator.addFault(fault);
        DosReply r = c.change(dos);
        // The fault goes before the checks, so the lookups below meet a working service, and the
        // next case meets no fault but its own.
        f.emulator.clearFaults();
        // CreateDir answers with a lock and the other calls with DOSTRUE; zero means failure for
        // both.
        EXPECT_EQ(0, r.res1);
        EXPECT_EQ(c.error, r.res2);
        for (const auto& [path, placed] : c.present) {
            Placed now = placeOf(dos, path);
            EXPECT_EQ(placed.name, now.name) << path;
            EXPECT_EQ(placed.folder, now.folder) << path;
        }
        for (const char* path : c.absent)
            EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, path, SHARED_LOCK).res2) << path;
        EXPECT_EQ(rootBefore, namesIn(dos, ""));
        EXPECT_EQ(docsBefore, namesIn(dos, "Documents"));
        EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1) << "no lock was left behind";
    }
    EXPECT_EQ("Readme.txt", f.emulator.state().get(readme)->title);
}

// Without a listing the volume cannot know whether Forty already holds the name, so it must refuse
// rather than risk a second object of that name.
TEST(Changes, NothingIsCreatedOrMovedWhereTheFolderCannotBeListed) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // The root is listed before the fault is set, since a listing made under it would fail.
    std::vector<std::string> rootBefore = namesIn(dos, "");
    emu::Fault fault;
    // Only GET is made to fail. A POST or PATCH sent in spite of the failed listing would go
    // through and show up in changesSent.
    fault.method = "GET";
    fault.pattern = "/drive/v2/files";
    fault.times = 0; // every listing fails
    f.emulator.addFault(fault);
    f.emulator.clearRequests();
    FileHandle* fh = nullptr;
    struct Case {
        const char* what;
        Change change;
    } cases[] = {
        {"folder", [](DosDevice& d) { return d.CreateDir(0, "Forty/new"); }},
        {"file", [&](DosDevice& d) { return d.Open(0, "Forty/new.txt", ACTION_FINDOUTPUT, &fh); }},
        {"move", [](DosDevice& d) { return d.Rename(0, "Readme.txt", 0, "Forty/moved.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DosReply r = c.change(dos);
        EXPECT_EQ(DOSFALSE, r.res1);
        // The error must not be ERROR_OBJECT_NOT_FOUND: a listing that failed says nothing about
        // what the folder holds.
        EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, r.res2);
    }
    EXPECT_TRUE(changesSent(f.emulator).empty());
    f.emulator.clearFaults();
    // With the service working again the folder has to list in full; a failed listing must not be
    // remembered as an empty folder.
    std::vector<std::string> forty = namesIn(dos, "Forty");
    EXPECT_EQ(40u, forty.size()) << "listed once, nothing added";
    EXPECT_EQ(rootBefore, namesIn(dos, ""));
    EXPECT_EQ("GoogleDrive", placeOf(dos, "Readme.txt").folder);
}

} // namespace
