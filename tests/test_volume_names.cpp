// Names through the DOS client against the emulator: the names each character
// set shows, duplicates and collisions told apart, exact titles kept by moves
// and renames, and the 64-bit examine (whole names, sizes, documents, the
// root's date).
#include "dos/scoped_dos_lock.h"
#include "fuse/name_mapping.h"
#include "platform/dos_time.h"
#include "support/dates.h"
#include "support/drive_fixture.h"

#include <algorithm>
#include <vector>

namespace {

// The local names the next mounts use, back to the DOS side's at the end.
class NamesChosen {
  public:
    explicit NamesChosen(LocalNames names) { SetLocalNames(std::move(names)); }
    // This puts back a default-built LocalNames, not the value found at construction, so of two
    // nested objects the inner one would also end the choice of the outer.
    ~NamesChosen() { SetLocalNames(LocalNames{}); }
};

// Gives the names in the order ExamineDataNext yields them, unsorted, so a test comparing the
// whole vector also checks the order of the listing. A failed lock is recorded as a test failure,
// but the function still goes on and returns a list.
std::vector<std::string> namesIn(DosDevice& dos, const char* folder) {
    std::vector<std::string> names;
    ScopedDosLock lock(dos, dos.Lock(0, folder, SHARED_LOCK));
    EXPECT_TRUE(lock.ok()) << folder;
    auto info = std::make_unique<ExamineData>();
    // The first examine describes the folder itself and readies info for the walk; the folder's
    // own name is therefore not in the result.
    if (!dos.ExamineData(lock.bptr(), info.get()).ok()) return names;
    while (dos.ExamineDataNext(lock.bptr(), info.get()).ok()) names.push_back(info->exd_Name);
    return names;
}

// The whole content of the file at path, or "<error N>".
std::string contentOf(DosDevice& dos, const std::string& path) {
    // An open that fails becomes part of the returned text, so a test can compare content and
    // failure with one EXPECT_EQ, as the UTF-8 test does with "<error 205>".
    FileHandle* fh = nullptr;
    DosReply open = dos.Open(0, path.c_str(), ACTION_FINDINPUT, &fh);
    if (!open.ok()) return "<error " + std::to_string(open.res2) + ">";
    std::string content;
    char buffer[4096];
    for (;;) {
        DosReply r = dos.Read(fh, buffer, sizeof buffer);
        // Zero is the end of the file and a negative result an error; either ends the loop with
        // what was read so far.
        if (r.res1 <= 0) break;
        content.append(buffer, static_cast<size_t>(r.res1));
    }
    dos.Close(fh);
    return content;
}

// Asks the emulator's state directly, not the DOS side, so it gives the title as the drive holds
// it and not the name shown for it.
std::string titleOf(DriveFixture& f, const std::string& id) {
    auto file = f.emulator.state().get(id);
    return file ? file->title : "<none>";
}

// Without a NamesChosen the default names apply: case is ignored, a colon shows as a bar and a
// character that can't be shown as 7F, so the two three-byte characters of a title give two 7F
// bytes. The first title to claim a name keeps it and later ones get a number. "copy.txt" clashes
// with "Copy.txt", finds (2) taken by a real title and becomes (3). Long names are cut to 100
// characters with the number included: 96 plus the four of " (2)".
TEST(VolumeNames, TheDosSideTellsApartWhatItCannotShowApart) {
    DriveFixture f;
    std::string folder = f.emulator.state().add("Set", emu::kFolderMime, "");
    std::string n150(150, 'n');
    struct Item {
        std::string title, shown;
    } items[] = {{"Ab.txt", "Ab.txt"},
                 {"aB.txt", "aB (2).txt"},
                 {"a:b.txt", "a|b.txt"},
                 {"a|b.txt", "a|b (2).txt"},
                 {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\x7F\x7F.txt"},
                 {"\xE4\xB8\xAD\xE5\x9B\xBD.txt", "\x7F\x7F (2).txt"},
                 {"Copy (2).txt", "Copy (2).txt"},
                 {"Copy.txt", "Copy.txt"},
                 {"copy.txt", "copy (3).txt"},
                 {n150, std::string(100, 'n')},
                 {n150 + "x", std::string(96, 'n') + " (2)"}};
    std::vector<std::string> ids, expected;
    // The order of items matters: it is the order of creation, which decides who keeps the plain
    // name, and ids and expected share its indexes.
    for (const Item& item : items) {
        ids.push_back(f.emulator.state().add(item.title, "text/plain", folder, "is " + item.title));
        expected.push_back(item.shown);
    }
    // The numbers must come out the same on a fresh mount, or a path noted earlier would reach
    // another file. Reading each file through its shown name proves that the name leads to its own
    // object and not to its twin.
    for (int mount = 0; mount < 2; ++mount) {
        SCOPED_TRACE(mount == 0 ? "first mount" : "mounted again");
        DosDevice& dos = f.mount();
        EXPECT_EQ(expected, namesIn(dos, "Set"));
        for (const Item& item : items)
            EXPECT_EQ("is " + item.title, contentOf(dos, "Set/" + item.shown)) << item.shown;
        f.device.reset();
    }
    DosDevice& dos = f.mount();
    // No title on the drive is "aB (2).txt"; the name exists only because a duplicate shows it,
    // and it still blocks a new folder, case ignored.
    EXPECT_EQ(203, dos.CreateDir(0, "Set/AB (2).TXT").res2) << "a name a duplicate shows exists";
    // The delete must hit the second file, whose title differs from the first one's only in case.
    ASSERT_TRUE(dos.DeleteFile(0, "Set/aB (2).txt").ok());
    EXPECT_TRUE(f.emulator.state().get(ids[1])->trashed);
    EXPECT_FALSE(f.emulator.state().get(ids[0])->trashed);
    EXPECT_EQ("is Ab.txt", contentOf(dos, "Set/ab.txt"));
}

// Shown names lose information, so a move that sent the shown name as the title would damage it:
// the title of 150 letters would come back with 100. As long as the last part of the path is the
// shown name, the title has to stay as it was.
TEST(VolumeNames, AMoveKeepsTheDriveTitleAndARenameSendsTheNameGiven) {
    DriveFixture f;
    f.emulator.state().add("Dest", emu::kFolderMime, "");
    std::string n150(150, 'n');
    struct Item {
        std::string title, shown;
    } items[] = {{"a:b.txt", "a|b.txt"},
                 {"smile\xF0\x9F\x98\x80.txt", "smile\x7F.txt"},
                 {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\x7F\x7F.txt"},
                 {n150, std::string(100, 'n')}};
    std::vector<std::string> ids;
    for (const Item& item : items)
        ids.push_back(f.emulator.state().add(item.title, "text/plain", "", "x"));
    DosDevice& dos = f.mount();
    for (size_t i = 0; i < std::size(items); ++i) {
        std::string to = "Dest/" + items[i].shown;
        ASSERT_TRUE(dos.Rename(0, items[i].shown.c_str(), 0, to.c_str()).ok()) << items[i].shown;
        EXPECT_EQ(items[i].title, titleOf(f, ids[i]));
        EXPECT_EQ("x", contentOf(dos, to));
    }
    // Here the name does change. The bar is sent as a bar, not turned back into the colon of the
    // old title, and the single byte E8 reaches the drive as the UTF-8 pair C4 8D.
    ASSERT_TRUE(dos.Rename(0, "Dest/a|b.txt", 0, "c|d \xE8.txt").ok());
    EXPECT_EQ("c|d \xC4\x8D.txt", titleOf(f, ids[0])) << "converted once from the name given";
    EXPECT_EQ("x", contentOf(dos, "c|d \xE8.txt"));
}

TEST(VolumeNames, Utf8NamesAreExactCaseSensitiveAndWhole) {
    // Declared before the fixture so that the names are set before the mount and, as locals are
    // destroyed in reverse, put back only after the fixture is gone.
    NamesChosen utf8(LinuxLocalNames(false));
    DriveFixture f;
    // 251 letters and the four of ".txt" make 255 bytes.
    std::string t255(251, 'L');
    t255 += ".txt";
    for (const std::string& title :
         {std::string("c:olon.txt"), std::string("Ab.txt"), std::string("aB.txt"), t255,
          std::string("AC/DC.txt"), std::string("AC"), std::string("..")})
        f.emulator.state().add(title, "text/plain", "", "is " + title);
    DosDevice& dos = f.mount();
    // Two titles can't stand as they are in a path: a slash inside a title shows as the character
    // E2 88 95, and the title ".." as the single character E2 80 A5. A plain "AC/DC.txt" is a path
    // through "AC", which is a file here, and finds nothing. A colon is an ordinary part of a
    // name, so "GoogleDrive:" isn't taken as a volume prefix.
    struct Case {
        std::string name, content; // content "" when the name reaches nothing
    } cases[] = {{"c:olon.txt", "is c:olon.txt"},
                 {"Ab.txt", "is Ab.txt"},
                 {"aB.txt", "is aB.txt"},
                 {"ab.txt", ""},
                 {t255, "is " + t255},
                 {"AC\xE2\x88\x95"
                  "DC.txt",
                  "is AC/DC.txt"},
                 {"AC/DC.txt", ""},
                 {"\xE2\x80\xA5", "is .."},
                 {"GoogleDrive:Ab.txt", ""}};
    for (const Case& c : cases) {
        std::string got = contentOf(dos, c.name);
        if (c.content.empty())
            EXPECT_EQ("<error 205>", got) << c.name;
        else
            EXPECT_EQ(c.content, got) << c.name;
    }
    ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
    auto info = std::make_unique<ExamineData>();
    ASSERT_TRUE(dos.ExamineData(root.bptr(), info.get()).ok());
    bool whole = false;
    while (dos.ExamineDataNext(root.bptr(), info.get()).ok())
        whole = whole || t255 == info->exd_Name;
    EXPECT_TRUE(whole) << "the 64-bit examine carries all 255 bytes";

    FileHandle* fh = nullptr;
    // The slash look-alike in a new name stays that character and isn't turned back into a real
    // slash.
    ASSERT_TRUE(dos.Open(0, "new: \xE2\x88\x95 Ab.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_TRUE(dos.Close(fh).ok());
    bool exact = false;
    for (const auto& file : f.emulator.state().summary())
        exact = exact || file.title == "new: \xE2\x88\x95 Ab.txt";
    EXPECT_TRUE(exact) << "a created name reaches the drive byte for byte";
    // Both names are malformed UTF-8 and must be refused: C0 AF is an overlong form of the slash,
    // and ED A0 80 encodes half of a surrogate pair.
    EXPECT_EQ(ERROR_INVALID_COMPONENT_NAME, dos.CreateDir(0, "bad\xC0\xAF").res2);
    EXPECT_EQ(ERROR_INVALID_COMPONENT_NAME, dos.Rename(0, "Ab.txt", 0, "x\xED\xA0\x80").res2);
}

TEST(VolumeNames, ExamineDataCarriesSizesDocumentsAndTheRootDate) {
    NamesChosen utf8(LinuxLocalNames(false));
    DriveFixture f; // the demo drive
    DosDevice& dos = f.mount();
    ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
    auto exd = std::make_unique<ExamineData>();
    ExamineData& info = *exd;
    ASSERT_TRUE(dos.ExamineData(0, &info).ok()) << "the root by its zero lock";
    EXPECT_EQ(ST_ROOT, info.exd_Type);
    DateStamp rootDate;
    auto rootFolder = f.emulator.state().get(f.emulator.state().rootId());
    ASSERT_TRUE(rootFolder && parseDate(rootFolder->modifiedDate.c_str(), &rootDate));
    // Both dates are compared as seconds, the drive's own text having gone through parseDate
    // first.
    EXPECT_EQ(UnixSecondsFromDateStamp(rootDate), UnixSecondsFromDateStamp(info.exd_Date));

    std::vector<std::string> names = namesIn(dos, "Documents");
    // The demo drive holds other objects too, so these checks look for single names instead of
    // comparing the whole list.
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Project plan.docx"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Budget.xlsx"));
    std::vector<std::string> rootNames = namesIn(dos, "");
    EXPECT_NE(rootNames.end(), std::find(rootNames.begin(), rootNames.end(), "Memo.txt"))
        << "a document offering neither its format nor pdf is named by its first";

    ScopedDosLock big(dos, dos.Lock(0, "big.bin", SHARED_LOCK));
    ASSERT_TRUE(dos.ExamineData(big.bptr(), &info).ok());
    EXPECT_EQ(5243003, info.exd_FileSize);
    EXPECT_EQ(0u, info.exd_Flags);

    ScopedDosLock plan(dos, dos.Lock(0, "Documents/Project plan.docx", SHARED_LOCK));
    ASSERT_TRUE(dos.ExamineData(plan.bptr(), &info).ok());
    // A document has no size until it is exported, so the examine marks it with the flag and gives
    // -1; an ordinary file, as above, has its size and no flags.
    EXPECT_EQ(EXDF_DOCUMENT, info.exd_Flags);
    EXPECT_EQ(-1, info.exd_FileSize);
    std::string exported = contentOf(dos, "Documents/Project plan.docx");
    // rfind from position 0 can match only at the start, so a result of 0 means "begins with". The
    // literal is split because the d of "docx" is a hex digit and would be read into the \x04
    // escape.
    EXPECT_EQ(0u, exported.rfind("PK\x03\x04"
                                 "docx",
                                 0))
        << "exported as docx without asking";
    EXPECT_TRUE(f.requesters->shown().empty());
    // The same lock is examined again: reading the document made its size known, and both examine
    // calls must now report it.
    ASSERT_TRUE(dos.ExamineData(plan.bptr(), &info).ok());
    EXPECT_EQ(static_cast<int64_t>(exported.size()), info.exd_FileSize) << "known for the session";
    FileInfoBlock fib;
    ASSERT_TRUE(dos.Examine(plan.bptr(), &fib).ok());
    EXPECT_EQ(static_cast<LONG>(exported.size()), fib.fib_Size);

    // A document renamed with its extension keeps a title without it.
    std::string id = f.idOf("Project plan");
    plan.unlock();
    ASSERT_TRUE(dos.Rename(0, "Documents/Project plan.docx", 0, "Documents/Plan.docx").ok());
    EXPECT_EQ("Plan", titleOf(f, id));
    ASSERT_TRUE(dos.Rename(0, "Documents/Plan.docx", 0, "Plan.docx").ok());
    EXPECT_EQ("Plan", titleOf(f, id)) << "a move sends no title";
    // The export holds the title on its second line, so finding "Plan" there shows that the
    // content follows the rename.
    EXPECT_EQ(0u, contentOf(dos, "Plan.docx")
                      .rfind("PK\x03\x04"
                             "docx\nPlan\n",
                             0));
}

} // namespace

namespace {
// An object that is gone for good also gives false, so true means it is still on the drive and in
// the trash.
bool trashedOnDrive(DriveFixture& f, const std::string& id) {
    auto file = f.emulator.state().get(id);
    return file && file->trashed;
}
} // namespace

TEST(Trash, TheTrashShowsAsDotTrashToReadRestoreAndEmpty) {
    DriveFixture f;
    std::string readme = f.idOf("Readme.txt"), photos = f.idOf("Photos"),
                holiday = f.idOf("holiday.jpg"), mountain = f.idOf("mountain.png");
    // Photos is trashed on the drive before the mount and Readme.txt through DOS after it, so the
    // trash has to show objects from both ways.
    ASSERT_TRUE(f.emulator.state().update(photos, std::nullopt, std::nullopt, true));
    DosDevice& dos = f.mount();
    std::string text = contentOf(dos, "Readme.txt");
    ASSERT_TRUE(dos.DeleteFile(0, "Readme.txt").ok());
    EXPECT_TRUE(trashedOnDrive(f, readme));

    std::vector<std::string> root = namesIn(dos, "");
    EXPECT_EQ(root.end(), std::find(root.begin(), root.end(), ".Trash")) << "not listed";
    // The objects in the trash by their names; a trashed folder with what it holds.
    EXPECT_EQ((std::vector<std::string>{"Readme.txt", "Photos"}), namesIn(dos, ".Trash"));
    EXPECT_EQ((std::vector<std::string>{"holiday.jpg", "mountain.png"}),
              namesIn(dos, ".Trash/Photos"));
    EXPECT_EQ(text, contentOf(dos, ".trash/Readme.txt")) << "read as any file";

    // Nothing is made or written in the trash, nothing moves within it.
    FileHandle* fh = nullptr;
    // Each way of changing something inside the trash is tried: a new file, an existing one opened
    // for update, a new folder and a move from one place in the trash to another. The trash folder
    // itself refuses a rename with a different error.
    EXPECT_EQ(ERROR_WRITE_PROTECTED, dos.Open(0, ".Trash/new.txt", ACTION_FINDOUTPUT, &fh).res2);
    EXPECT_EQ(ERROR_WRITE_PROTECTED, dos.Open(0, ".Trash/Readme.txt", ACTION_FINDUPDATE, &fh).res2);
    EXPECT_EQ(ERROR_WRITE_PROTECTED, dos.CreateDir(0, ".Trash/Photos/new").res2);
    EXPECT_EQ(ERROR_WRITE_PROTECTED,
              dos.Rename(0, ".Trash/Readme.txt", 0, ".Trash/Photos/Readme.txt").res2);
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Rename(0, ".Trash", 0, "Bin").res2);

    // Moving out restores the object where it goes, under the name given.
    std::string date = f.emulator.state().get(readme)->modifiedDate;
    // One rename does three things at once: it takes the object out of the trash, gives it a new
    // parent and a new title. The modified date, read just before, must survive it.
    ASSERT_TRUE(dos.Rename(0, ".Trash/Readme.txt", 0, "Documents/Back.txt").ok());
    auto back = f.emulator.state().get(readme);
    EXPECT_FALSE(back->trashed);
    EXPECT_EQ(f.idOf("Documents"), back->parent);
    EXPECT_EQ("Back.txt", back->title);
    EXPECT_EQ(date, back->modifiedDate);
    EXPECT_EQ(text, contentOf(dos, "Documents/Back.txt"));
    EXPECT_EQ((std::vector<std::string>{"Photos"}), namesIn(dos, ".Trash"));

    // Deleting in the trash deletes for good; a folder once it is empty.
    EXPECT_EQ(ERROR_DIRECTORY_NOT_EMPTY, dos.DeleteFile(0, ".Trash/Photos").res2);
    // The files go first because the folder is refused while it holds anything. Afterwards the
    // emulator must not know the ids at all, which is more than being marked as trashed.
    ASSERT_TRUE(dos.DeleteFile(0, ".Trash/Photos/holiday.jpg").ok());
    ASSERT_TRUE(dos.DeleteFile(0, ".Trash/Photos/mountain.png").ok());
    ASSERT_TRUE(dos.DeleteFile(0, ".Trash/Photos").ok());
    for (const std::string& id : {holiday, mountain, photos})
        EXPECT_FALSE(f.emulator.state().get(id).has_value()) << id;
    EXPECT_TRUE(namesIn(dos, ".Trash").empty());

    // Moving into the trash folder trashes.
    std::string empty = f.idOf("Empty file.txt");
    ASSERT_TRUE(dos.Rename(0, "Empty file.txt", 0, ".Trash/Empty file.txt").ok());
    EXPECT_TRUE(trashedOnDrive(f, empty));
    EXPECT_EQ((std::vector<std::string>{"Empty file.txt"}), namesIn(dos, ".Trash"));
}

// With the default names .Trash is absent from the root's listing yet can be reached by name; with
// trashFolder off even the lock by name must fail.
TEST(Trash, AHiddenTrashCannotBeReached) {
    LocalNames names;
    names.trashFolder = false;
    NamesChosen chosen(names);
    DriveFixture f;
    DosDevice& dos = f.mount();
    ScopedDosLock lock(dos, dos.Lock(0, ".Trash", SHARED_LOCK));
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, lock.error());
}
