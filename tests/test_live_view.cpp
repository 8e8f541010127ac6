// A live view of the drive through the DOS client: a second client changes the
// emulator's drive through the REST API with a token of its own, and a poll of
// the change feed makes each change show. A poll asked for with PollAndWait has
// been applied when the call returns.
#include "dos/scoped_dos_lock.h"
#include "support/drive_fixture.h"
#include "support/http_client.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace {

// Another client of the same drive: the service's REST API with its own token.
class SecondClient {
  public:
    explicit SecondClient(const std::string& base) : base_(base) {
        std::string none;
        token_ = httpRequest("POST", base + "/_admin/tokens", {}, &none).body;
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r'))
            token_.pop_back();
        EXPECT_FALSE(token_.empty());
    }

    // A new file with content in folder (an id or "root"); its id.
    std::string createFile(const std::string& title, const std::string& folder,
                           const std::string& content) {
        std::string id = insert({{"title", title}, {"parents", {{{"id", folder}}}}});
        rewrite(id, content);
        return id;
    }
    std::string createFolder(const std::string& title, const std::string& folder) {
        return insert({{"title", title},
                       {"mimeType", "application/vnd.google-apps.folder"},
                       {"parents", {{{"id", folder}}}}});
    }
    void rename(const std::string& id, const std::string& title) { patch(id, {{"title", title}}); }
    void move(const std::string& id, const std::string& folder) {
        patch(id, {{"parents", {{{"id", folder}}}}});
    }
    void trash(const std::string& id) { call("POST", "/drive/v2/files/" + id + "/trash", ""); }
    void remove(const std::string& id) { call("DELETE", "/drive/v2/files/" + id, ""); }
    void rewrite(const std::string& id, const std::string& content) {
        call("PUT", "/upload/drive/v2/files/" + id + "?uploadType=media", content,
             "application/octet-stream");
    }

  private:
    std::string insert(const nlohmann::json& metadata) {
        HttpReply r = call("POST", "/drive/v2/files", metadata.dump());
        return nlohmann::json::parse(r.body, nullptr, false).value("id", "");
    }
    void patch(const std::string& id, const nlohmann::json& metadata) {
        call("PATCH", "/drive/v2/files/" + id, metadata.dump());
    }
    HttpReply call(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& type = "application/json") {
        HttpReply r =
            httpRequest(method, base_ + path,
                        {"Authorization: Bearer " + token_, "Content-Type: " + type}, &body);
        EXPECT_EQ(2, r.status / 100) << method << " " << path << ": " << r.body;
        return r;
    }

    std::string base_, token_;
};

// The size of the object at path, or -1 when there is none.
int64_t sizeAt(DosDevice& dos, const std::string& path) {
    ScopedDosLock lock(dos, dos.Lock(0, path.c_str(), SHARED_LOCK));
    if (!lock.ok()) return -1;
    FileInfoBlock fib;
    if (!dos.Examine(lock.bptr(), &fib).ok()) return -1;
    return fib.fib_DirEntryType > 0 ? 0 : fib.fib_Size;
}

// The names in the folder at path, in listing order.
std::vector<std::string> namesIn(DosDevice& dos, const std::string& path) {
    std::vector<std::string> names;
    ScopedDosLock lock(dos, dos.Lock(0, path.c_str(), SHARED_LOCK));
    FileInfoBlock fib;
    if (!lock.ok() || !dos.Examine(lock.bptr(), &fib).ok()) return names;
    while (dos.ExNext(lock.bptr(), &fib).ok()) names.push_back(fibName(fib));
    return names;
}

TEST(LiveView, EveryChangeOfASecondClientShowsAtTheNextPoll) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    SecondClient other(f.emulator.baseUrl());
    std::string docs = f.idOf("Documents"), photos = f.idOf("Photos");
    ASSERT_GE(sizeAt(dos, "Documents/Reports"), 0); // Documents listed, Reports not
    std::string folder, file;
    using Sizes = std::vector<std::pair<std::string, int64_t>>; // path, size (-1: absent)
    struct Step {
        const char* name;
        std::function<void()> change;
        Sizes before; // what still shows until the poll (in listed folders only)
        Sizes after;
    } steps[] = {
        {"a new file in the root",
         [&] { file = other.createFile("new.txt", "root", "12345"); },
         {{"new.txt", -1}},
         {{"new.txt", 5}}},
        {"a new folder in a listed folder",
         [&] { folder = other.createFolder("Fresh", docs); },
         {{"Documents/Fresh", -1}},
         {{"Documents/Fresh", 0}}},
        {"a file in the new folder, listed when first needed",
         [&] { other.createFile("inside.txt", folder, "abc"); },
         {},
         {{"Documents/Fresh/inside.txt", 3}}},
        {"a rename",
         [&] { other.rename(file, "renamed.txt"); },
         {{"new.txt", 5}, {"renamed.txt", -1}},
         {{"new.txt", -1}, {"renamed.txt", 5}}},
        {"a move into a listed folder",
         [&] { other.move(file, folder); },
         {{"Documents/Fresh/renamed.txt", -1}},
         {{"renamed.txt", -1}, {"Documents/Fresh/renamed.txt", 5}}},
        {"a rewrite",
         [&] { other.rewrite(file, std::string(70000, 'x')); },
         {{"Documents/Fresh/renamed.txt", 5}},
         {{"Documents/Fresh/renamed.txt", 70000}}},
        {"a folder moved into another",
         [&] { other.move(folder, photos); },
         {{"Documents/Fresh", 0}},
         {{"Documents/Fresh", -1}, {"Photos/Fresh/renamed.txt", 70000}}},
        {"a trashed file",
         [&] { other.trash(f.idOf("Readme.txt")); },
         {{"Readme.txt", 76}},
         {{"Readme.txt", -1}}},
        {"a deleted file",
         [&] { other.remove(f.idOf("Empty file.txt")); },
         {{"Empty file.txt", 0}},
         {{"Empty file.txt", -1}}},
        {"a trashed folder",
         [&] { other.trash(folder); },
         {{"Photos/Fresh/renamed.txt", 70000}},
         {{"Photos/Fresh", -1}, {"Photos/Fresh/renamed.txt", -1}, {"Photos/holiday.jpg", 307217}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        for (const auto& [path, size] : step.before)
            EXPECT_EQ(size, sizeAt(dos, path)) << path << ", before the poll";
        ASSERT_TRUE(dos.PollAndWait());
        for (const auto& [path, size] : step.after) EXPECT_EQ(size, sizeAt(dos, path)) << path;
    }
}

TEST(LiveView, TheVolumesOwnChangesComeBackFromTheFeedWithoutDoubles) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    ScopedDosLock made(dos, dos.CreateDir(0, "Made here"));
    ASSERT_TRUE(made.ok());
    made.unlock(); // CreateDir's lock is exclusive: nobody else could look inside
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Made here/written.txt", ACTION_FINDOUTPUT, &fh).ok());
    ASSERT_EQ(4, dos.Write(fh, "data", 4).res1);
    ASSERT_TRUE(dos.PollAndWait());
    ASSERT_TRUE(dos.Close(fh).ok());
    ASSERT_TRUE(dos.Rename(0, "Made here/written.txt", 0, "Made here/moved.txt").ok());
    ASSERT_TRUE(dos.PollAndWait());
    EXPECT_EQ(std::vector<std::string>{"moved.txt"}, namesIn(dos, "Made here"));
    std::vector<std::string> root = namesIn(dos, "");
    EXPECT_EQ(1, std::count(root.begin(), root.end(), "Made here"));
    EXPECT_EQ(std::set<std::string>(root.begin(), root.end()).size(), root.size());
    EXPECT_EQ(4, sizeAt(dos, "Made here/moved.txt"));
}

// Reads from fh in chunks until the end or a failure: the bytes, and the error
// of the failure (0 at the end).
std::pair<std::string, intptr_t> readOn(DosDevice& dos, FileHandle* fh, LONG chunk) {
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    for (;;) {
        DosReply r = dos.Read(fh, buffer.data(), chunk);
        if (r.res1 < 0) return {out, r.res2};
        if (r.res1 == 0) return {out, 0};
        out.append(buffer.data(), static_cast<size_t>(r.res1));
    }
}

TEST(LiveView, AReaderOpenAcrossARemoteRewriteNeverGetsMixedBytes) {
    // Larger than the read-ahead's largest window (1 MiB here). The request
    // that streams the file brings one version whole: a reader not told of the
    // rewrite gets the old content to its end; a reader whose handle the poll
    // saw go stale, or whose read needs another request, is told.
    const size_t oldSize = 3u << 20;
    struct Case {
        const char* name;
        size_t newSize;
        bool pollBetween; // the rewrite reached the pool before the next read
    } cases[] = {
        {"same size, not yet polled", oldSize, false},
        {"same size, polled", oldSize, true},
        {"another size, not yet polled", 90000, false},
        {"another size, polled", 90000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveFixture f;
        f.config.readAheadMaxMiB = 1;
        DosDevice& dos = f.mount();
        SecondClient other(f.emulator.baseUrl());
        std::string id = other.createFile("changing.bin", "root", std::string(oldSize, 'a'));
        ASSERT_TRUE(dos.PollAndWait());
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "changing.bin", ACTION_FINDINPUT, &fh).ok());
        std::vector<char> first(65536);
        ASSERT_EQ(65536, dos.Read(fh, first.data(), 65536).res1);
        other.rewrite(id, std::string(c.newSize, 'b'));
        if (c.pollBetween) {
            ASSERT_TRUE(dos.PollAndWait());
            // The kernel reads no further than the size it knows.
            auto exd = std::make_unique<ExamineData>();
            ASSERT_TRUE(dos.ExamineDataFH(fh, exd.get()).ok());
            EXPECT_EQ(static_cast<int64_t>(oldSize), exd->exd_FileSize)
                << "the open file keeps the size of the content it reads";
        }
        auto [rest, error] = readOn(dos, fh, 65536);
        dos.Close(fh);
        EXPECT_EQ(std::string::npos, rest.find('b')) << "no byte of the new content";
        if (c.pollBetween || error != 0)
            EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, error) << "the reader is told";
        else
            EXPECT_EQ(oldSize - 65536, rest.size()) << "or reads the old content to its end";
        ASSERT_TRUE(dos.PollAndWait());
        ASSERT_TRUE(dos.Open(0, "changing.bin", ACTION_FINDINPUT, &fh).ok());
        auto [again, none] = readOn(dos, fh, 65536);
        dos.Close(fh);
        EXPECT_EQ(std::string(c.newSize, 'b'), again) << "opened again: the new content whole";
        EXPECT_EQ(0, none);
    }
}

TEST(LiveView, AFileOpenHereAndTrashedElsewhereStaysReadableUntilClosed) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    SecondClient other(f.emulator.baseUrl());
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Photos/mountain.png", ACTION_FINDINPUT, &fh).ok());
    std::vector<char> buffer(1000);
    ASSERT_EQ(1000, dos.Read(fh, buffer.data(), 1000).res1);
    other.trash(f.idOf("mountain.png"));
    ASSERT_TRUE(dos.PollAndWait());
    EXPECT_EQ(-1, sizeAt(dos, "Photos/mountain.png"));
    auto [rest, error] = readOn(dos, fh, 30000);
    EXPECT_EQ(0, error);
    EXPECT_EQ(70000u - 1000u, rest.size());
    EXPECT_TRUE(dos.Close(fh).ok());
}

TEST(LiveView, TimedPollsNeedNoRequest) {
    SetPollInterval(0.05);
    DriveFixture f;
    DosDevice& dos = f.mount();
    SetPollInterval(0);
    SecondClient other(f.emulator.baseUrl());
    other.createFile("timed.txt", "root", "t");
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (sizeAt(dos, "timed.txt") < 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, sizeAt(dos, "timed.txt"));
}

TEST(LiveView, AnEntryTheVolumeCannotUseIsNamedOnceAndTheOthersShow) {
    // Each kind of entry, once in a folder listed at the mount and once brought
    // by the change feed to a file already shown: left out of view and named in
    // the log once (with its id and what is wrong), or shown under a name.
    struct Case {
        const char* name;
        nlohmann::ordered_json members;
        const char* shown; // nullptr: left out
        const char* why;   // of one left out
    } cases[] = {
        {"a negative size", {{"fileSize", "-5"}}, nullptr, R"(its fileSize "-5" is negative)"},
        {"a size that is no number",
         {{"fileSize", "12abc"}},
         nullptr,
         R"(its fileSize "12abc" is no whole number)"},
        {"a size past any file",
         {{"fileSize", "99999999999999999999"}},
         nullptr,
         R"(its fileSize "99999999999999999999" is beyond)"},
        {"a size that is no text",
         {{"fileSize", true}},
         nullptr,
         "its fileSize is a boolean, not a number"},
        {"a zero byte in the title",
         {{"title", std::string("a\0b", 3)}},
         nullptr,
         "its title holds a zero byte"},
        {"an empty title", {{"title", ""}}, "(untitled)", nullptr},
        {"a '/' in the title", {{"title", "AC/DC.txt"}}, "AC/DC.txt", nullptr},
    };
    DriveFixture f;
    emu::DriveState& drive = f.emulator.state();
    std::string later = drive.add("Later", "application/vnd.google-apps.folder", "");
    std::vector<std::string> listed, changed;
    std::string error;
    for (size_t i = 0; i < std::size(cases); ++i) {
        listed.push_back(drive.add("list" + std::to_string(i) + ".txt", "text/plain", "", "abc"));
        ASSERT_TRUE(drive.stage(listed.back(), cases[i].members, error)) << error;
        changed.push_back(
            drive.add("later" + std::to_string(i) + ".txt", "text/plain", later, "a"));
    }
    std::vector<std::string> log; // read between the DOS client's calls
    SetBackendFactory([&] {
        auto h = f.makeHandler();
        h->logSink = [&log](const std::string& line) { log.push_back(line); };
        return h;
    });
    DosDevice& dos = f.mount();
    std::vector<std::string> root = namesIn(dos, "");
    ASSERT_EQ(std::size(cases), namesIn(dos, "Later").size()) << "all usable at first";
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(drive.stage(changed[i], cases[i].members, error)) << error;
        // A later change of an entry named already names it no more.
        ASSERT_TRUE(drive.stage(listed[i], cases[i].members, error)) << error;
    }
    ASSERT_TRUE(dos.PollAndWait());
    std::vector<std::string> inLater = namesIn(dos, "Later");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string list = "list" + std::to_string(i) + ".txt";
        std::string shownAtFirst = c.shown != nullptr ? c.shown : list;
        EXPECT_EQ(c.shown != nullptr ? 1 : 0, std::count(root.begin(), root.end(), shownAtFirst));
        EXPECT_EQ(c.shown != nullptr ? 1 : 0,
                  std::count(inLater.begin(), inLater.end(),
                             c.shown != nullptr ? c.shown : "later" + std::to_string(i) + ".txt"));
        for (const auto& [id, how] :
             {std::pair{listed[i], kListingLeftOut}, std::pair{changed[i], kChangeLeftOut}}) {
            std::vector<std::string> lines;
            for (const std::string& line : log)
                if (line.find("entry " + id + " ") != std::string::npos) lines.push_back(line);
            if (c.why == nullptr) {
                EXPECT_TRUE(lines.empty()) << lines[0];
                continue;
            }
            ASSERT_EQ(1u, lines.size()) << "named once, not " << lines.size() << " times";
            EXPECT_EQ(0u, lines[0].rfind(how, 0)) << lines[0];
            EXPECT_NE(std::string::npos, lines[0].find(c.why)) << lines[0];
        }
    }
}

TEST(LiveView, AFileWhoseListedSizeIsNotItsContentsFailsToReadAndIsNamed) {
    // The drive lists a size that its download does not hold, and says the
    // same when asked again: each read fails as an error of the disk (EIO),
    // never as a change (ESTALE) that a fresh open would get past, and the log
    // names the file once. The drive keeps its content.
    struct Case {
        const char* name;
        size_t content;
        const char* listed;
    } cases[] = {
        {"more listed than served, fetched whole", 3, "1000"},
        {"less listed than served, fetched whole", 19, "3"},
        {"more listed than served, read ahead", 2u << 20, "3145728"},
        {"less listed than served, read ahead", 3u << 20, "1048577"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveFixture f;
        std::string id = f.emulator.state().add("misstated.bin", "application/octet-stream", "",
                                                std::string(c.content, 'm'));
        std::string error;
        ASSERT_TRUE(f.emulator.state().stage(id, {{"fileSize", c.listed}}, error)) << error;
        std::vector<std::string> log; // read between the DOS client's calls
        SetBackendFactory([&] {
            auto h = f.makeHandler();
            h->logSink = [&log](const std::string& line) { log.push_back(line); };
            return h;
        });
        DosDevice& dos = f.mount();
        for (int open = 0; open < 2; ++open) {
            FileHandle* fh = nullptr;
            ASSERT_TRUE(dos.Open(0, "misstated.bin", ACTION_FINDINPUT, &fh).ok());
            auto [bytes, failure] = readOn(dos, fh, 65536);
            EXPECT_EQ(ERROR_DISK_NOT_VALIDATED, failure) << "open " << open;
            EXPECT_EQ("", bytes);
            EXPECT_EQ(-1, dos.Read(fh, nullptr, 0).res1) << "the handle stays failed";
            dos.Close(fh);
        }
        EXPECT_EQ(1, std::count_if(log.begin(), log.end(),
                                   [&](const std::string& line) {
                                       return line.find("'misstated.bin' (entry " + id +
                                                        ") cannot be read") == 0 &&
                                              line.find(std::string("lists it at ") + c.listed +
                                                        " bytes") != std::string::npos;
                                   }))
            << (log.empty() ? "no log line" : log.back());
        EXPECT_EQ(std::string(c.content, 'm'), f.emulator.state().get(id)->content());
    }
}

} // namespace
