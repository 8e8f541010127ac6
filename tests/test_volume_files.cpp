// Reading, writing and changing the drive through the DOS client: file handles,
// export of documents, directory changes and the control files.
#include "dos/scoped_dos_lock.h"
#include "platform/dos_time.h"
#include "support/drive_fixture.h"
#include "support/test_backend.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::string contentOf(DriveFixture& f, const std::string& title) {
    std::string id = f.idOf(title);
    auto file = f.emulator.state().get(id);
    return file ? file->content() : "<missing>";
}

// Reads the whole file at path through the DOS client.
std::string readAll(DosDevice& dos, const char* path, LONG chunk = 4096) {
    FileHandle* fh = nullptr;
    DosReply r = dos.Open(0, path, ACTION_FINDINPUT, &fh);
    if (!r.ok()) return "<open " + std::to_string(r.res2) + ">";
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    for (;;) {
        DosReply n = dos.Read(fh, buffer.data(), chunk);
        if (n.res1 < 0) return "<read failed>";
        if (n.res1 == 0) break;
        out.append(buffer.data(), static_cast<size_t>(n.res1));
    }
    dos.Close(fh);
    return out;
}

TEST(Files, NewFileWrittenInPiecesAcrossChunksReachesTheDrive) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    std::string data(3 * 65536 + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Documents/new.bin", ACTION_FINDOUTPUT, &fh).ok());
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "Documents/new.bin", SHARED_LOCK).res2)
        << "no path reaches a file before its first write";
    DosReply seek = dos.Seek(fh, 0, OFFSET_END);
    EXPECT_EQ(-1, seek.res1);
    EXPECT_EQ(ERROR_SEEK_ERROR, seek.res2);
    for (size_t at = 0; at < data.size(); at += 50000) {
        LONG n = static_cast<LONG>(std::min<size_t>(50000, data.size() - at));
        ASSERT_EQ(n, dos.Write(fh, data.data() + at, n).res1);
        if (at == 0) {
            DosReply s = dos.Seek(fh, 0, OFFSET_BEGINNING);
            EXPECT_EQ(50000, s.res1) << "a new file reports its size and does not move";
        }
    }
    EXPECT_EQ(DOSTRUE, dos.Close(fh).res1);
    EXPECT_EQ(data, contentOf(f, "new.bin"));
    EXPECT_EQ(data, readAll(dos, "Documents/new.bin", 70000));
}

TEST(Files, ExistingFilesAreNeverOverwritten) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    std::string before = contentOf(f, "Readme.txt");
    struct Case {
        const char* path;
        LONG action, error;
    } cases[] = {{"Readme.txt", ACTION_FINDOUTPUT, ERROR_WRITE_PROTECTED},
                 {"Readme.txt", ACTION_FINDUPDATE, ERROR_WRITE_PROTECTED},
                 {"missing.txt", ACTION_FINDUPDATE, ERROR_WRITE_PROTECTED},
                 {"missing.txt", ACTION_FINDINPUT, ERROR_OBJECT_NOT_FOUND},
                 {"Documents", ACTION_FINDINPUT, ERROR_OBJECT_WRONG_TYPE}};
    for (const Case& c : cases) {
        FileHandle* fh = nullptr;
        DosReply r = dos.Open(0, c.path, c.action, &fh);
        EXPECT_EQ(DOSFALSE, r.res1) << c.path;
        EXPECT_EQ(c.error, r.res2) << c.path;
    }
    EXPECT_EQ(before, contentOf(f, "Readme.txt"));
    EXPECT_EQ(DOSTRUE, dos.Inhibit(true).res1) << "no lock left behind";
}

TEST(Files, ReadersSideBySideAndAtTheEnd) {
    DriveFixture f;
    std::string thousand(1000, '\0');
    for (int i = 0; i < 1000; ++i) thousand[i] = static_cast<char>(i % 251);
    f.emulator.state().add("k.bin", "application/octet-stream", "", thousand);
    DosDevice& dos = f.mount();
    FileHandle *a = nullptr, *b = nullptr;
    ASSERT_TRUE(dos.Open(0, "k.bin", ACTION_FINDINPUT, &a).ok());
    ASSERT_TRUE(dos.Open(0, "k.bin", ACTION_FINDINPUT, &b).ok());
    char x[100], y[100];
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, dos.Seek(b, 950, OFFSET_BEGINNING).res1);
    f.emulator.clearRequests();
    EXPECT_EQ(50, dos.Read(b, y, 100).res1);
    EXPECT_EQ(0, std::memcmp(y, thousand.data() + 950, 50));
    EXPECT_EQ(0, dos.Read(b, y, 100).res1);
    EXPECT_EQ(1u, f.emulator.requests().size()) << "the read at the end makes no request";
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 10, 10));
    EXPECT_EQ(20, dos.Seek(a, 50, OFFSET_END).res1);
    EXPECT_EQ(1000, dos.Seek(a, -5, OFFSET_BEGINNING).res1);
    EXPECT_EQ(0, dos.Seek(a, 0, OFFSET_CURRENT).res1);
    // From the current position, forwards and back.
    EXPECT_EQ(0, dos.Seek(a, 100, OFFSET_CURRENT).res1);
    EXPECT_EQ(100, dos.Seek(a, 50, OFFSET_CURRENT).res1);
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 150, 10));
    EXPECT_EQ(160, dos.Seek(a, -30, OFFSET_CURRENT).res1);
    EXPECT_EQ(10, dos.Read(a, x, 10).res1);
    EXPECT_EQ(0, std::memcmp(x, thousand.data() + 130, 10));
    EXPECT_EQ(140, dos.Seek(a, -500, OFFSET_CURRENT).res1);
    EXPECT_EQ(0, dos.Seek(a, 0, OFFSET_CURRENT).res1) << "not below the start";
    char w = 'w';
    DosReply refused = dos.Write(a, &w, 1);
    EXPECT_EQ(0, refused.res1);
    EXPECT_EQ(ERROR_WRITE_PROTECTED, refused.res2) << "a read handle takes no bytes";
    dos.Close(a);
    dos.Close(b);
}

TEST(Files, DownloadErrorsNeverArriveAsContent) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    for (int status : {401, 500}) {
        emu::Fault fault;
        fault.pattern = "/docs/securesc/*";
        fault.status = status;
        f.emulator.addFault(fault);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDINPUT, &fh).ok());
        char buffer[100];
        EXPECT_EQ(-1, dos.Read(fh, buffer, 100).res1) << status;
        EXPECT_EQ(76, dos.Read(fh, buffer, 100).res1) << "the position did not move";
        dos.Close(fh);
        f.emulator.clearFaults();
    }
}

TEST(Files, DocumentsExportInTheChosenFormat) {
    DriveFixture f;
    std::string three = f.emulator.state().add("Three", emu::kDocumentMime, "", "three formats\n");
    f.emulator.state().setExportFormats(three, {"docx", "odt", "pdf"});
    DosDevice& dos = f.mount();
    f.requesters->answer(0); // the rightmost button
    std::string pdf = readAll(dos, "Three");
    EXPECT_EQ(0u, pdf.find("%PDF-1.4"));
    auto shown = f.requesters->shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("Export file", shown[0].title);
    EXPECT_EQ("Please choose the desired export format", shown[0].text);
    EXPECT_EQ((std::vector<std::string>{"docx", "odt", "pdf"}), shown[0].buttons);
    f.requesters->answer(2);
    EXPECT_EQ(0u, readAll(dos, "Three").find(std::string("PK\x03\x04odt", 7)))
        << "opening again asks again";
    EXPECT_EQ("A short memo with a single export format.\n", readAll(dos, "Memo"));
    EXPECT_EQ(2u, f.requesters->shown().size()) << "one link: no requester";
    // While a document is exported by one handle, another input open is refused.
    FileHandle *a = nullptr, *b = nullptr;
    ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &a).ok());
    EXPECT_EQ(ERROR_OBJECT_IN_USE, dos.Open(0, "Memo", ACTION_FINDINPUT, &b).res2);
    dos.Close(a);
}

// The volume over a drive in memory (TestBackend), for replies the emulator
// never gives.
class MemoryDrive {
  public:
    explicit MemoryDrive(std::vector<TestBackend::Item> items) {
        TestBackend::reset(std::move(items));
        requesters = std::make_shared<ScriptedRequesters>();
        SetRequesterBackend(requesters);
        SetBackendFactory([] { return std::make_unique<TestBackend>(); });
        std::string error;
        dos = DosDevice::Mount(error);
        EXPECT_TRUE(dos != nullptr) << error;
    }
    ~MemoryDrive() {
        dos.reset();
        SetBackendFactory(nullptr);
        SetRequesterBackend(nullptr);
    }
    std::shared_ptr<ScriptedRequesters> requesters;
    std::unique_ptr<DosDevice> dos;
};

TEST(Files, ExportLabelsAreButtonsOneEachWhateverTheyHold) {
    const std::vector<std::string> links = {
        "https://docs.example/e?id=1&exportFormat=%s%s%s%s%n",
        "https://docs.example/e?exportFormat=a|b", "https://docs.example/e?exportFormat=%d|%x|",
        "https://docs.example/e?no-format",
        "https://docs.example/e?exportFormat=pdf&exportFormat=odt"};
    MemoryDrive drive({{"d1", "Doc", "", false, 0, links}});
    ASSERT_TRUE(drive.dos);
    const std::vector<std::string> labels = {"%s%s%s%s%n", "a|b", "%d|%x|", "",
                                             "pdf&exportFormat=odt"};
    struct Case {
        LONG button; // the number of the button pressed
        size_t link; // the link exported
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {0, 4}};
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
    TestBackend::failingExports = 1;
    FileHandle* fh = nullptr;
    ASSERT_TRUE(drive.dos->Open(0, "Doc", ACTION_FINDINPUT, &fh).ok());
    char text[128] = {};
    EXPECT_EQ(-1, drive.dos->Read(fh, text, 10).res1);
    DosReply r = drive.dos->Read(fh, text, sizeof text - 1);
    EXPECT_EQ("export of mem:doc?exportFormat=pdf", std::string(text, r.res1 > 0 ? r.res1 : 0))
        << "the next read exports afresh from position 0";
    EXPECT_EQ(2u, drive.requesters->shown().size()) << "and asks again";
    drive.dos->Close(fh);
}

TEST(Files, AFailedOrCutExportFromTheServiceIsExportedAgainWhole) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    emu::Fault failed;
    failed.pattern = "/feeds/download/documents/export/*";
    emu::Fault cut = failed;
    cut.kind = emu::Fault::Truncate;
    cut.cutAfter = 10;
    for (const emu::Fault& fault : {failed, cut}) {
        SCOPED_TRACE(fault.kind);
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Documents/Project plan", ACTION_FINDINPUT, &fh).ok());
        f.emulator.addFault(fault);
        std::vector<char> buffer(4096);
        f.requesters->answer(3); // pdf, the third of six
        EXPECT_EQ(-1, dos.Read(fh, buffer.data(), 100).res1);
        f.emulator.clearFaults();
        f.requesters->answer(3);
        DosReply r = dos.Read(fh, buffer.data(), static_cast<LONG>(buffer.size()));
        ASSERT_GT(r.res1, 0);
        EXPECT_EQ(0, std::memcmp(buffer.data(), "%PDF-1.4\n", 9)) << "the document from its start";
        dos.Close(fh);
    }
}

TEST(Files, FirstLookOfKnownProgramsIsAnsweredWithoutExport) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    struct Case {
        const char* task;
        LONG length;
        bool exports;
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
        size_t shownBefore = f.requesters->shown().size();
        f.emulator.clearRequests();
        DosReply r = dos.Read(fh, buffer.data(), c.length);
        if (c.exports) {
            EXPECT_EQ(shownBefore + 1, f.requesters->shown().size());
            EXPECT_EQ(1u, f.emulator.requests().size());
        } else {
            EXPECT_EQ(c.length, r.res1);
            EXPECT_EQ(shownBefore, f.requesters->shown().size());
            EXPECT_TRUE(f.emulator.requests().empty());
        }
        dos.Close(fh);
    }
    SetTaskName(FindTask(), "host thread");
}

TEST(Files, CreateRenameMoveAndDelete) {
    DriveFixture f;
    DosDevice& dos = f.mount();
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
    EXPECT_TRUE(f.emulator.state().get(f.emulator.state().summary().back().id)->trashed);
    EXPECT_TRUE(dos.DeleteFile(0, "new").ok());
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.DeleteFile(0, "new").res2);
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "Documents/B", SHARED_LOCK).res2);
}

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

    emu::Fault fault;
    fault.pattern = "/upload/drive/v2/files/*";
    fault.status = 500;
    f.emulator.addFault(fault);
    ASSERT_TRUE(dos.Open(0, "upload-fails.bin", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(5, dos.Write(fh, "hello", 5).res1);
    DosReply closed = dos.Close(fh);
    EXPECT_EQ(DOSFALSE, closed.res1) << "the writer learns that its data did not arrive";
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, closed.res2);

    fault.pattern = "/drive/v2/files";
    fault.method = "POST";
    f.emulator.addFault(fault);
    ASSERT_TRUE(dos.Open(0, "never.bin", ACTION_FINDOUTPUT, &fh).ok());
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, dos.Write(fh, "x", 1).res2) << "a 500 is no full disk";
    f.emulator.clearFaults();
    fault.nth = 1;
    f.emulator.addFault(fault);
    EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, dos.Close(fh).res2);
    f.emulator.clearFaults();
    {
        ScopedDosLock root(dos, dos.Lock(0, "", SHARED_LOCK));
        FileInfoBlock fib;
        dos.Examine(root.bptr(), &fib);
        while (dos.ExNext(root.bptr(), &fib).ok())
            EXPECT_NE("never.bin", fibName(fib)) << "withdrawn";
    }
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "never.bin", SHARED_LOCK).res2);

    FileHandle* fromLock = nullptr;
    DosReply zero = dos.OpenFromLock(0, &fromLock);
    EXPECT_EQ(DOSFALSE, zero.res1);
    EXPECT_EQ(ERROR_INVALID_LOCK, zero.res2);
    ScopedDosLock folder(dos, dos.Lock(0, "Documents", SHARED_LOCK));
    EXPECT_EQ(ERROR_OBJECT_WRONG_TYPE, dos.OpenFromLock(folder.bptr(), &fromLock).res2);
    EXPECT_TRUE(folder.unlock().ok()) << "the lock stayed with the caller";
}

TEST(Files, HandleConversions) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    DosReply lock = dos.Lock(0, "Readme.txt", SHARED_LOCK);
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.OpenFromLock(lock.res1, &fh).ok());
    char buffer[8];
    EXPECT_EQ(8, dos.Read(fh, buffer, 8).res1);
    EXPECT_EQ(0, std::memcmp(buffer, "Welcome ", 8));
    FileInfoBlock fib;
    EXPECT_EQ(DOSTRUE, dos.ExamineFH(fh, &fib).res1);
    EXPECT_EQ("Readme.txt", fibName(fib));
    {
        ScopedDosLock dup(dos, dos.DupLockFromFH(fh));
        ASSERT_TRUE(dup.ok());
        ScopedDosLock parent(dos, dos.ParentOfFH(fh));
        ASSERT_TRUE(parent.ok());
        dos.Examine(parent.bptr(), &fib);
        EXPECT_EQ(ST_ROOT, fib.fib_DirEntryType);
    }
    dos.Close(fh); // frees the lock the handle took over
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
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos.Lock(0, "@About", SHARED_LOCK).res2);
    auto shown = f.requesters->shown();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("About", shown[0].title);
    EXPECT_EQ(0u, shown[0].text.find("$VER: cirrusvol v0.8 (Jan 14 2018)\nComponents: libcurl/"));
    dos.Lock(0, "GoogleDrive:@about", SHARED_LOCK);
    EXPECT_EQ(1u, f.requesters->shown().size()) << "a volume prefix runs nothing";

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
    SetDateStampClock([&calls] {
        int ticks = 50 * calls++;
        return DateStamp{17000, ticks / 3000, ticks % 3000};
    });
    dos.Lock(0, "@benchmark", SHARED_LOCK);
    SetDateStampClock(nullptr);
    shown = f.requesters->shown();
    ASSERT_EQ(5u, shown.size());
    EXPECT_EQ("Benchmark result", shown[4].title);
    EXPECT_EQ("Upload speed: 512 kB/s\nDownload speed: 512 kB/s", shown[4].text);
    std::string id = f.idOf("amiga_benchmark_test.bin");
    bool trashed = false;
    for (const auto& file : f.emulator.state().summary())
        if (file.title == "amiga_benchmark_test.bin")
            trashed = file.trashed && file.size == 1048576;
    EXPECT_TRUE(trashed) << "created, uploaded and moved to the trash";
    EXPECT_EQ("", id);
}

} // namespace
