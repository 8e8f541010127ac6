// Copies made on the drive's side through the DOS client (ACTION_COPY_CONTENT):
// which copies the drive makes, what the target becomes, and the refusals that
// leave the copy to reading and writing.
#include "support/drive_fixture.h"
#include "support/request_log.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string contentOf(DriveFixture& f, const std::string& id) {
    auto file = f.emulator.state().get(id);
    return file ? file->content() : "<missing>";
}

// The live (untrashed) entries titled title.
std::vector<emu::FileSummary> entriesTitled(DriveFixture& f, const std::string& title) {
    std::vector<emu::FileSummary> out;
    for (const auto& s : f.emulator.state().summary())
        if (s.title == title && !s.trashed) out.push_back(s);
    return out;
}

// A request that carries content to or from the drive.
bool movesBytes(const emu::RequestRecord& r) {
    return r.path.rfind("/upload/", 0) == 0 || r.path.rfind("/docs/", 0) == 0 ||
           r.query.find("alt=media") != std::string::npos;
}

// The copy requests the drive received.
size_t copyRequests(const DriveFixture& f) {
    size_t n = 0;
    for (const auto& r : f.emulator.requests())
        if (r.method == "POST" && r.path.rfind("/drive/v2/files/", 0) == 0 && r.path.size() > 5 &&
            r.path.compare(r.path.size() - 5, 5, "/copy") == 0)
            n++;
    return n;
}

struct Opened {
    DosDevice& dos;
    FileHandle* fh = nullptr;
    DosReply reply;
    Opened(DosDevice& d, const char* path, LONG action) : dos(d) {
        reply = dos.Open(0, path, action, &fh);
    }
    ~Opened() {
        if (fh != nullptr) dos.Close(fh);
    }
    DosReply close() {
        DosReply r = dos.Close(fh);
        fh = nullptr;
        return r;
    }
};

ContentCopy wholeOf(int64_t length) {
    ContentCopy range;
    range.length = length;
    return range;
}

TEST(DriveCopies, ANewFileBecomesTheDrivesCopyInOneRequest) {
    DriveFixture f;
    std::string folder = f.idOf("Photos");
    std::string source = f.idOf("holiday.jpg");
    int64_t size = static_cast<int64_t>(f.emulator.state().get(source)->content().size());
    DosDevice& dos = f.mount();
    Opened from(dos, "Photos/holiday.jpg", ACTION_FINDINPUT_SHARED);
    ASSERT_TRUE(from.reply.ok());
    {
        // Ids come in batches; the first is fetched before the copy is counted.
        Opened warm(dos, "warm.txt", ACTION_FINDOUTPUT_SHARED);
        ASSERT_EQ(1, dos.Write(warm.fh, "w", 1).res1);
    }
    Opened to(dos, "Photos/copy.jpg", ACTION_FINDOUTPUT_SHARED);
    ASSERT_TRUE(to.reply.ok());
    f.emulator.clearRequests();
    ContentCopy range = wholeOf(INT64_MAX);
    DosReply r = dos.CopyContent(from.fh, to.fh, &range);
    ASSERT_EQ(DOSTRUE, r.res1) << r.res2;
    EXPECT_EQ(size, range.length) << "the bytes copied: the whole source";
    EXPECT_EQ(std::vector<std::string>{"POST /drive/v2/files/" + source + "/copy"},
              requestLines(f.emulator, WithQuery::No));
    FileInfoBlock fib;
    ASSERT_TRUE(dos.ExamineFH(to.fh, &fib).ok());
    EXPECT_EQ(size, fib.fib_Size) << "the open target shows the copy";
    ASSERT_TRUE(to.close().ok());
    for (const auto& rec : f.emulator.requests()) EXPECT_FALSE(movesBytes(rec)) << rec.path;
    auto copies = entriesTitled(f, "copy.jpg");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(folder, copies[0].parent);
    EXPECT_EQ(contentOf(f, source), contentOf(f, copies[0].id));
    std::string mode;
    for (const auto& p : copies[0].properties)
        if (p.key == "cirrusvol.mode") mode = p.value;
    EXPECT_EQ("644", mode) << "the target's execute bit, not the source's";
    EXPECT_EQ(contentOf(f, source), [&] {
        Opened again(dos, "Photos/copy.jpg", ACTION_FINDINPUT);
        std::string out(static_cast<size_t>(size) + 1, '\0');
        DosReply n = dos.Read(again.fh, out.data(), static_cast<LONG>(out.size()));
        out.resize(n.res1 > 0 ? static_cast<size_t>(n.res1) : 0);
        return out;
    }()) << "and reads back as the source";
}

// Each case opens the source and the target as it says, may write first, and
// asks for a copy that the drive must not be asked to make.
TEST(DriveCopies, WhatDoesNotFitIsLeftToReadingAndWriting) {
    struct Case {
        const char* name;
        const char* source;
        LONG sourceMode;
        const char* target;
        LONG targetMode;
        const char* sourceWrite; // written through the source before, when not null
        const char* targetWrite; // written through the target before, when not null
        int64_t sourceOffset, targetOffset, shortBy;
        bool secondTarget; // the target is open twice
    } cases[] = {
        {"a range from 1", "Readme.txt", ACTION_FINDINPUT_SHARED, "t1", ACTION_FINDOUTPUT_SHARED,
         nullptr, nullptr, 1, 0, 0, false},
        {"a range into 1", "Readme.txt", ACTION_FINDINPUT_SHARED, "t2", ACTION_FINDOUTPUT_SHARED,
         nullptr, nullptr, 0, 1, 0, false},
        {"a range short of the end", "Readme.txt", ACTION_FINDINPUT_SHARED, "t3",
         ACTION_FINDOUTPUT_SHARED, nullptr, nullptr, 0, 0, 1, false},
        {"a target that holds bytes", "Readme.txt", ACTION_FINDINPUT_SHARED, "t4",
         ACTION_FINDOUTPUT_SHARED, nullptr, "x", 0, 0, 0, false},
        {"a target opened as it stands", "Readme.txt", ACTION_FINDINPUT_SHARED, "Empty file.txt",
         ACTION_FINDUPDATE_SHARED, nullptr, nullptr, 0, 0, 0, false},
        {"a stored target emptied for output (it keeps its id)", "Readme.txt",
         ACTION_FINDINPUT_SHARED, "stored.txt", ACTION_FINDOUTPUT_SHARED, nullptr, nullptr, 0, 0, 0,
         false},
        {"a target open twice", "Readme.txt", ACTION_FINDINPUT_SHARED, "t5",
         ACTION_FINDOUTPUT_SHARED, nullptr, nullptr, 0, 0, 0, true},
        {"a source with content written here", "Readme.txt", ACTION_FINDUPDATE_SHARED, "t6",
         ACTION_FINDOUTPUT_SHARED, "changed", nullptr, 0, 0, 0, false},
        {"a document", "Documents/Budget", ACTION_FINDINPUT_SHARED, "t7", ACTION_FINDOUTPUT_SHARED,
         nullptr, nullptr, 0, 0, 0, false},
        {"an empty source", "Empty file.txt", ACTION_FINDINPUT_SHARED, "t8",
         ACTION_FINDOUTPUT_SHARED, nullptr, nullptr, 0, 0, 0, false},
        {"the source itself", "Readme.txt", ACTION_FINDUPDATE_SHARED, nullptr, 0, nullptr, nullptr,
         0, 0, 0, false},
    };
    DriveFixture f;
    f.emulator.state().add("stored.txt", "text/plain", "", "former content\n");
    int64_t readmeSize =
        static_cast<int64_t>(f.emulator.state().get(f.idOf("Readme.txt"))->content().size());
    DosDevice& dos = f.mount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.emulator.clearRequests();
        Opened from(dos, c.source, c.sourceMode);
        ASSERT_TRUE(from.reply.ok()) << from.reply.res2;
        if (c.sourceWrite) {
            ASSERT_EQ(7, dos.Write(from.fh, c.sourceWrite, 7).res1);
        }
        std::unique_ptr<Opened> to, twice;
        FileHandle* target = from.fh;
        if (c.target != nullptr) {
            to = std::make_unique<Opened>(dos, c.target, c.targetMode);
            ASSERT_TRUE(to->reply.ok()) << to->reply.res2;
            target = to->fh;
            if (c.secondTarget) twice = std::make_unique<Opened>(dos, c.target, c.targetMode);
            if (c.targetWrite) {
                ASSERT_EQ(1, dos.Write(target, c.targetWrite, 1).res1);
            }
        }
        ContentCopy range;
        range.sourceOffset = c.sourceOffset;
        range.destinationOffset = c.targetOffset;
        range.length = readmeSize - c.shortBy; // from 1, as long as the whole file
        DosReply r = dos.CopyContent(from.fh, target, &range);
        EXPECT_EQ(DOSFALSE, r.res1);
        EXPECT_EQ(ERROR_NOT_IMPLEMENTED, r.res2);
        EXPECT_EQ(0u, copyRequests(f)) << "the drive was not asked";
    }
}

TEST(DriveCopies, ACopyTheDriveRefusesChangesNothingAndTheTargetIsWrittenAsUsual) {
    DriveFixture f;
    std::string source = f.idOf("Readme.txt");
    DosDevice& dos = f.mount();
    std::string error;
    ASSERT_TRUE(f.emulator.addFaults(R"({"path": "/drive/v2/files/*/copy", "status": 403,
                                         "reason": "cannotCopyFile"})",
                                     error))
        << error;
    Opened from(dos, "Readme.txt", ACTION_FINDINPUT_SHARED);
    Opened to(dos, "refused.txt", ACTION_FINDOUTPUT_SHARED);
    ContentCopy range = wholeOf(f.emulator.state().get(source)->content().size());
    DosReply r = dos.CopyContent(from.fh, to.fh, &range);
    EXPECT_EQ(DOSFALSE, r.res1);
    EXPECT_EQ(ERROR_NOT_IMPLEMENTED, r.res2);
    EXPECT_EQ(1u, copyRequests(f)) << "asked once";
    EXPECT_TRUE(entriesTitled(f, "refused.txt").empty()) << "no file from the refused copy";
    ASSERT_EQ(4, dos.Write(to.fh, "byte", 4).res1) << "the target is written as before";
    ASSERT_TRUE(to.close().ok());
    auto made = entriesTitled(f, "refused.txt");
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ("byte", contentOf(f, made[0].id));
}

TEST(DriveCopies, ACopyWhoseAnswerWasLostIsFoundByItsGeneratedId) {
    DriveFixture f;
    std::string source = f.idOf("Readme.txt");
    DosDevice& dos = f.mount();
    std::string error;
    // The copy is made, and its answer cut short.
    ASSERT_TRUE(f.emulator.addFaults(R"({"path": "/drive/v2/files/*/copy", "kind": "truncate",
                                         "cutAfter": 10})",
                                     error))
        << error;
    Opened from(dos, "Readme.txt", ACTION_FINDINPUT_SHARED);
    Opened to(dos, "lost.txt", ACTION_FINDOUTPUT_SHARED);
    ContentCopy range = wholeOf(f.emulator.state().get(source)->content().size());
    ASSERT_EQ(DOSTRUE, dos.CopyContent(from.fh, to.fh, &range).res1);
    ASSERT_TRUE(to.close().ok());
    auto made = entriesTitled(f, "lost.txt");
    ASSERT_EQ(1u, made.size()) << "one copy, however often it was asked";
    EXPECT_EQ(contentOf(f, source), contentOf(f, made[0].id));
}

// A program that read the last small file it opened has the next one's
// download begun at its open, before its first read asks; one that closed its
// last one unread, or that ever had a file copied on the drive's side, has
// none: its opens move no bytes.
TEST(DriveCopies, OnlyAProgramThatReadsWhatItOpensHasDownloadsBegunAtOpen) {
    DriveFixture f;
    f.config.cacheMaxSize = "0"; // every read downloads
    for (int i = 1; i <= 4; ++i)
        f.emulator.state().add("s" + std::to_string(i) + ".bin", "application/octet-stream", "",
                               std::string(4096, static_cast<char>('a' + i)));
    DosDevice& dos = f.mount();
    auto downloads = [&] {
        size_t n = 0;
        for (const auto& r : f.emulator.requests()) n += movesBytes(r) ? 1 : 0;
        return n;
    };
    // The downloads made while name is open, before any read: they start on a
    // worker, so a begun one is waited for (up to 2 s), and none for 300 ms.
    auto movedAtOpen = [&](const Opened& o, bool expected) {
        auto end = std::chrono::steady_clock::now() +
                   (expected ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(300));
        while (downloads() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return o.reply.ok() ? downloads() : 0;
    };
    auto readWhole = [&](const char* name) {
        Opened o(dos, name, ACTION_FINDINPUT);
        char bytes[5000];
        return o.reply.ok() && dos.Read(o.fh, bytes, sizeof bytes).res1 == 4096;
    };
    struct Case {
        const char* program;
        const char* before; // what the program did first, to s2.bin and s1.bin
        size_t movedBefore; // the downloads that made: the opens of a reader begin them
        size_t atOpen;      // downloads of s3.bin at its open
    } cases[] = {
        {"reader", "read", 2, 1},
        {"looker", "closed unread", 2, 0},
        {"copier", "copied", 3, 0},
        {"newcomer", "nothing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        SetTaskName(FindTask(), c.program);
        f.emulator.clearRequests();
        std::string before = c.before;
        if (before != "nothing") {
            ASSERT_TRUE(readWhole("s2.bin"));
        }
        if (before == "read") {
            ASSERT_TRUE(readWhole("s1.bin"));
        }
        if (before == "closed unread") {
            Opened unread(dos, "s1.bin", ACTION_FINDINPUT);
        }
        if (before == "copied") {
            Opened from(dos, "s1.bin", ACTION_FINDINPUT);
            Opened to(dos, (std::string(c.program) + "-copy.bin").c_str(), ACTION_FINDOUTPUT);
            ContentCopy range = wholeOf(INT64_MAX);
            ASSERT_EQ(DOSTRUE, dos.CopyContent(from.fh, to.fh, &range).res1);
            ASSERT_TRUE(to.close().ok());
            ASSERT_TRUE(readWhole("s2.bin")) << "a read after the copy";
        }
        // A download begun at an open that closed at once ends on its worker.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (downloads() < c.movedBefore && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(c.movedBefore, downloads());
        f.emulator.clearRequests();
        {
            Opened o(dos, "s3.bin", ACTION_FINDINPUT);
            ASSERT_TRUE(o.reply.ok());
            EXPECT_EQ(c.atOpen, movedAtOpen(o, c.atOpen > 0));
            char bytes[5000];
            ASSERT_EQ(4096, dos.Read(o.fh, bytes, sizeof bytes).res1);
            EXPECT_EQ(std::string(4096, 'd'), std::string(bytes, 4096));
            EXPECT_EQ(1u, downloads()) << "the read takes what the open began, or asks once";
        }
        f.emulator.clearRequests();
        if (before == "copied") {
            Opened from(dos, "s4.bin", ACTION_FINDINPUT);
            Opened to(dos, "copier-again.bin", ACTION_FINDOUTPUT);
            ContentCopy range = wholeOf(INT64_MAX);
            ASSERT_EQ(DOSTRUE, dos.CopyContent(from.fh, to.fh, &range).res1);
            EXPECT_EQ(0u, downloads()) << "a copier's copy moves no bytes";
        }
    }
    SetTaskName(FindTask(), "host thread");
}

} // namespace
