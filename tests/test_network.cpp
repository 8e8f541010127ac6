// The request path against the emulator's faults: which requests are repeated
// and how often, what the waits were, renewing the token after a 401, requests
// that must not run twice, the stall limit, and the volume going on after a
// stalled request, and readers on several threads.
#include "backend/http_layer.h"
#include "backend/read_ahead.h"
#include "dos/scoped_dos_lock.h"
#include "support/drive_fixture.h"
#include "support/loopback_socket.h"
#include "support/request_log.h"
#include "support/scripted_server.h"
#include "support/text_sink.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class Network : public ::testing::Test {
  protected:
    void SetUp() override {
        h = f.makeHandler();
        h->init();
        h->auth(false);
        ASSERT_TRUE(h->authorised);
        f.emulator.clearRequests();
        f.time->clear();
    }
    emu::Fault fault(const char* method, const char* path, int status, int times = 1) {
        emu::Fault x;
        x.method = method;
        x.pattern = path;
        x.status = status;
        x.reason = status == 403   ? "userRateLimitExceeded"
                   : status == 429 ? "rateLimitExceeded"
                                   : "backendError";
        x.times = times;
        return x;
    }
    std::string downloadUrl(const std::string& id) {
        return f.emulator.baseUrl() + "/docs/securesc/" + id + "?e=download&gd=true";
    }
    DriveFixture f;
    std::unique_ptr<cGoogleDriveHandler> h;
};

TEST_F(Network, TransientFaultsAreRepeatedWithinTheBudget) {
    struct Case {
        const char* name;
        emu::Fault fault;
        bool succeeds;
        size_t requests;           // to /drive/v2/about
        std::vector<double> waits; // made-up time: no jitter
        const char* logged;
    };
    auto with = [](emu::Fault x, auto change) {
        change(x);
        return x;
    };
    Case cases[] = {
        {"429 with Retry-After",
         with(fault("GET", "/drive/v2/about", 429), [](emu::Fault& x) { x.retryAfter = 3; }),
         true,
         2,
         {3},
         "as the server asked (try 2 of 6): 429 rateLimitExceeded"},
        {"403 userRateLimitExceeded",
         fault("GET", "/drive/v2/about", 403),
         true,
         2,
         {1},
         "403 userRateLimitExceeded"},
        {"403 rateLimitExceeded",
         with(fault("GET", "/drive/v2/about", 403),
              [](emu::Fault& x) { x.reason = "rateLimitExceeded"; }),
         true,
         2,
         {1},
         "403 rateLimitExceeded"},
        {"two 500s", fault("GET", "/drive/v2/about", 500, 2), true, 3, {1, 2}, "500 backendError"},
        {"503 that lasts",
         fault("GET", "/drive/v2/about", 503, 0),
         false,
         6,
         {1, 2, 4, 8, 16},
         "giving up on GET /drive/v2/about: 503"},
        {"403 storageQuotaExceeded",
         with(fault("GET", "/drive/v2/about", 403),
              [](emu::Fault& x) { x.reason = "storageQuotaExceeded"; }),
         false,
         1,
         {},
         nullptr},
        {"400", fault("GET", "/drive/v2/about", 400), false, 1, {}, nullptr},
        {"a dropped connection",
         with(fault("GET", "/drive/v2/about", 0), [](emu::Fault& x) { x.kind = emu::Fault::Drop; }),
         true,
         2,
         {1},
         "connection lost"},
        {"a reply cut short",
         with(fault("GET", "/drive/v2/about", 0),
              [](emu::Fault& x) {
                  x.kind = emu::Fault::Truncate;
                  x.cutAfter = 10;
              }),
         true,
         2,
         {1},
         "connection lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.emulator.clearFaults();
        f.emulator.clearRequests();
        f.time->clear();
        h->accountEmail = "";
        f.emulator.addFault(c.fault);
        EXPECT_EQ(c.succeeds, h->about());
        EXPECT_EQ(c.succeeds ? "demo.user@example.com" : "", std::string(h->accountEmail.c_str()));
        EXPECT_EQ(c.requests, requestsTo(f.emulator, "/drive/v2/about").size());
        EXPECT_EQ(c.waits, f.time->waits());
        if (c.logged != nullptr) {
            EXPECT_TRUE(f.time->logged(c.logged)) << ::testing::PrintToString(f.time->lines());
        }
    }
}

TEST_F(Network, A401RenewsTheTokenOnceAndRepeats) {
    f.emulator.addFault(fault("GET", "/drive/v2/about", 401));
    EXPECT_TRUE(h->about());
    EXPECT_EQ((std::vector<std::string>{"GET /drive/v2/about", "POST /o/oauth2/token",
                                        "POST /oauth2/v1/tokeninfo", "GET /drive/v2/about",
                                        "GET /drive/v2/files/root"}),
              requestLines(f.emulator, WithQuery::No))
        << "the account record, then the root's date";
    EXPECT_TRUE(f.time->waits().empty()) << "a renewal repeats at once";
    EXPECT_TRUE(f.time->logged("renewing the access token for GET /drive/v2/about: 401"));

    f.emulator.clearRequests();
    f.emulator.addFault(fault("GET", "/drive/v2/about", 401, 0));
    EXPECT_FALSE(h->about()) << "a second 401 stands";
    EXPECT_EQ(2u, requestsTo(f.emulator, "/drive/v2/about").size());
    f.emulator.clearFaults();
    EXPECT_TRUE(h->about()) << "the renewed token serves the next request";
}

TEST_F(Network, DownloadsAndUploadsRepeatFromTheirStart) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::string id = f.emulator.state().add("d.bin", "application/octet-stream", "", data);
    cString url(downloadUrl(id).c_str());

    // An error body never lands in the caller's memory; the repeat brings the bytes.
    f.emulator.addFault(fault("GET", "/docs/securesc/*", 503));
    std::vector<uint8_t> out(200000, 0xEE);
    int32_t received = 0;
    ASSERT_TRUE(h->downloadRange(url, 100, 200000, out.data(), &received));
    EXPECT_EQ(200000, received);
    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 100, out.size()));

    // A whole download into a buffer, cut after 1000 bytes, is fetched again
    // from the buffer's start.
    emu::Fault cut = fault("GET", "/docs/securesc/*", 0);
    cut.kind = emu::Fault::Truncate;
    cut.cutAfter = 1000;
    f.emulator.addFault(cut);
    CloudNode node;
    TextSink sink;
    ASSERT_TRUE(h->downloadExport(url, &node, sink));
    EXPECT_EQ(data, sink.text);

    // An upload that meets a 500 is sent again whole.
    CloudNode file;
    file.title = "up.bin";
    ASSERT_TRUE(h->createEntry(&file));
    cBuffer send;
    send.write(data.data(), static_cast<uint32_t>(data.size()));
    send.size = static_cast<int32_t>(data.size());
    send.position = 0;
    f.emulator.clearRequests();
    f.emulator.addFault(fault("PUT", "/upload/drive/v2/files/*", 500));
    ASSERT_TRUE(h->upload(&file, &send)) << ::testing::PrintToString(f.time->lines());
    auto puts = requestsTo(f.emulator, "/upload/drive/v2/files/*");
    ASSERT_EQ(2u, puts.size());
    EXPECT_EQ(data.size(), puts[1].bodySize);
    EXPECT_EQ(data, f.emulator.state().get(file.id.c_str())->content());
}

// A create carries an id the service generated: it is repeated after any
// failure, and a repeat of one that took effect is refused as existing, so the
// drive never holds two entries.
TEST_F(Network, ACreateCarriesAGeneratedIdAndIsNeverMadeTwice) {
    auto created = [&](const char* title) {
        int n = 0;
        for (const auto& s : f.emulator.state().summary()) n += s.title == title && !s.trashed;
        return n;
    };
    emu::Fault drop = fault("POST", "/drive/v2/files", 0);
    drop.kind = emu::Fault::Drop;
    struct Case {
        const char* title;
        emu::Fault fault;
        size_t posts;
    } cases[] = {
        {"rate-limited.txt", fault("POST", "/drive/v2/files", 429), 2},
        {"quota-rate.txt", fault("POST", "/drive/v2/files", 403), 2},
        {"server-error.txt", fault("POST", "/drive/v2/files", 500), 2},
        {"lost-reply.txt", drop, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        f.emulator.clearFaults();
        f.emulator.clearRequests();
        f.emulator.addFault(c.fault);
        CloudNode node;
        node.title = c.title;
        EXPECT_TRUE(h->createEntry(&node));
        EXPECT_FALSE(node.id.empty());
        EXPECT_TRUE(node.newId.empty()) << "the generated id is spent";
        EXPECT_EQ(c.posts, requestsTo(f.emulator, "/drive/v2/files", "POST").size());
        EXPECT_EQ(1, created(c.title));
    }

    // A check that finds no trace of the first attempt lets it be repeated.
    f.emulator.clearFaults();
    f.emulator.addFault(fault("POST", "/drive/v2/files", 500));
    int checks = 0;
    HttpRequest request = HttpRequest::post(
        f.config.apiHost + "/drive/v2/files?key=" + f.config.apiKey, "{\"title\": \"checked.txt\"}",
        {std::string(kBearerPrefix) + h->accessToken, "Content-Type: application/json"});
    request.beforeRepeat = [&](HttpRequest&, bool mayHaveTakenEffect) {
        checks++;
        EXPECT_TRUE(mayHaveTakenEffect);
        return created("checked.txt") == 0;
    };
    EXPECT_TRUE(runRequest(*h, request).succeeded());
    EXPECT_EQ(1, checks);
    EXPECT_EQ(1, created("checked.txt"));
}

TEST_F(Network, AStalledRequestEndsAtTheStallLimitAndIsRepeated) {
    HttpSettings settings = h->http.settings();
    settings.limits.stallSeconds = 0.3;
    h->http.setSettings(settings);
    emu::Fault stall = fault("GET", "/drive/v2/about", 0);
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 2500;
    f.emulator.addFault(stall);
    HttpResult r =
        runRequest(*h, HttpRequest::get(f.config.apiHost + "/drive/v2/about?key=" + f.config.apiKey,
                                        {std::string(kBearerPrefix) + h->accessToken}));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(2, r.attempts);
    EXPECT_FALSE(r.stalled) << "the repeat went through";
    EXPECT_TRUE(f.time->logged("retrying GET /drive/v2/about in 1.0 s (try 2 of 6): stalled"))
        << ::testing::PrintToString(f.time->lines());
}

// A server that takes connections and never answers.
class SilentServer {
  public:
    SilentServer() {
        fd_ = ListenOnLoopback(port_);
        EXPECT_GE(fd_, 0);
    }
    ~SilentServer() { close(fd_); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_;
    int port_ = 0;
};

TEST_F(Network, AServerThatNeverAnswersFailsTheRequestAndTheNextOneIsServed) {
    SilentServer silent;
    HttpSettings settings = h->http.settings();
    settings.limits.stallSeconds = 0.3;
    settings.retry.tries = 2;
    h->http.setSettings(settings);
    HttpResult r = runRequest(*h, HttpRequest::get(silent.base() + "/drive/v2/about", {}));
    EXPECT_FALSE(r.completed);
    EXPECT_TRUE(r.stalled);
    EXPECT_EQ(2, r.attempts);
    EXPECT_EQ(0u, r.failure.find("stalled"));
    EXPECT_TRUE(h->about()) << "the handle serves the next request";
}

TEST(NetworkVolume, AStalledReadFailsCleanlyAndTheVolumeServesTheNextOne) {
    DriveFixture f;
    f.config.stallTimeout = 0.3;
    f.config.retryTries = 2;
    DosDevice& dos = f.mount();
    emu::Fault stall;
    stall.pattern = "/docs/securesc/*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 2500;
    stall.times = 0;
    f.emulator.addFault(stall);
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDINPUT, &fh).ok());
    char buffer[100];
    EXPECT_EQ(-1, dos.Read(fh, buffer, 100).res1);
    f.emulator.clearFaults();
    ScopedDosLock other(dos, dos.Lock(0, "Forty", SHARED_LOCK));
    EXPECT_TRUE(other.ok()) << "the volume serves the next command";
    EXPECT_EQ(76, dos.Read(fh, buffer, 100).res1) << "and the same file reads";
    dos.Close(fh);
    EXPECT_TRUE(f.time->logged("stalled"));
}

// Reads name whole, 64 KiB at a time; what it read ends at the first failure.
std::string readWhole(DosDevice& dos, const char* name) {
    FileHandle* fh = nullptr;
    if (!dos.Open(0, name, ACTION_FINDINPUT, &fh).ok()) return "";
    std::string out;
    std::vector<char> buffer(65536);
    for (;;) {
        DosReply r = dos.Read(fh, buffer.data(), static_cast<LONG>(buffer.size()));
        if (r.res1 <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(r.res1));
    }
    dos.Close(fh);
    return out;
}

std::string pattern(size_t size, int seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 253);
    return out;
}

TEST(NetworkVolume, TwoReadersSideBySideEachGetTheirFileWhole) {
    DriveFixture f;
    // Larger than the first read-ahead window: each reader parks while its
    // window is fetched, and the handler serves the other meanwhile.
    std::string one = pattern(3u << 20, 1), two = pattern(3u << 20, 2);
    f.emulator.state().add("one.bin", "application/octet-stream", "", one);
    f.emulator.state().add("two.bin", "application/octet-stream", "", two);
    DosDevice& dos = f.mount();
    std::string gotOne, gotTwo;
    std::thread a([&] { gotOne = readWhole(dos, "one.bin"); });
    std::thread b([&] { gotTwo = readWhole(dos, "two.bin"); });
    a.join();
    b.join();
    EXPECT_EQ(one.size(), gotOne.size());
    EXPECT_TRUE(one == gotOne) << "the first reader's bytes are the file's";
    EXPECT_EQ(two.size(), gotTwo.size());
    EXPECT_TRUE(two == gotTwo) << "the second reader's bytes are the file's";
}

TEST(NetworkVolume, ALookupIsAnsweredWhileAReadWaitsForTheNetwork) {
    DriveFixture f;
    std::string slow = pattern(200000, 3);
    f.emulator.state().add("slow.bin", "application/octet-stream", "", slow);
    DosDevice& dos = f.mount();
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Forty/entry-01.txt", SHARED_LOCK)).ok());
    emu::Fault stall;
    stall.pattern = "/docs/securesc/*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 4000; // the download answers late, well within the stall limit
    f.emulator.addFault(stall);
    std::atomic<bool> readDone{false};
    std::string got;
    std::thread reader([&] {
        got = readWhole(dos, "slow.bin");
        readDone = true;
    });
    // Time for the read to reach the handler and wait for its download (the
    // emulator records a request only once answered).
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ScopedDosLock other(dos, dos.Lock(0, "Forty/entry-02.txt", SHARED_LOCK));
    auto exd = std::make_unique<ExamineData>();
    EXPECT_TRUE(other.ok() && dos.ExamineData(other.bptr(), exd.get()).ok());
    EXPECT_FALSE(readDone) << "the lookup did not wait for the read";
    reader.join();
    EXPECT_TRUE(slow == got) << "and the read then completes";
}

// A document's export runs on a download worker as a content download does:
// while it waits, lookups and a read of another open file answer; a reader
// that gives up is let go at once, and the document then reads whole.
TEST(NetworkVolume, AnExportThatWaitsHoldsNothingElse) {
    const std::string memo = "A short memo with a single export format.\n";
    DriveFixture f;
    f.config.cacheMaxSize = "0"; // every open exports
    DosDevice& dos = f.mount();
    FileHandle* readme = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDINPUT, &readme).ok());
    char first[4];
    ASSERT_EQ(4, dos.Read(readme, first, 4).res1) << "the other file is held";
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Forty/entry-01.txt", SHARED_LOCK)).ok());
    emu::Fault stall;
    stall.pattern = "/feeds/download/*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 4000; // well within the stall limit
    stall.times = 0;
    f.emulator.addFault(stall);

    std::atomic<bool> readDone{false};
    std::string got;
    std::thread reader([&] {
        got = readWhole(dos, "Memo");
        readDone = true;
    });
    // Time for the read to reach the handler and park on its export.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto start = std::chrono::steady_clock::now();
    ScopedDosLock other(dos, dos.Lock(0, "Forty/entry-02.txt", SHARED_LOCK));
    auto exd = std::make_unique<ExamineData>();
    EXPECT_TRUE(other.ok() && dos.ExamineData(other.bptr(), exd.get()).ok());
    char more[4];
    EXPECT_EQ(4, dos.Read(readme, more, 4).res1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_FALSE(readDone) << "the lookup in a listed folder and the read did not wait for the "
                              "export";
    reader.join();
    EXPECT_EQ(memo, got) << "and the export then reads whole";

    // A reader that gives up while its export stalls.
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Memo", ACTION_FINDINPUT, &fh).ok());
    start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    dos.setBreakCheck([&] { return elapsed() > std::chrono::milliseconds(200); });
    char buffer[100];
    DosReply r = dos.Read(fh, buffer, 100);
    dos.setBreakCheck(nullptr);
    EXPECT_EQ(-1, r.res1);
    EXPECT_EQ(ERROR_BREAK, r.res2);
    EXPECT_LT(elapsed(), std::chrono::milliseconds(3000)) << "not held until the answer";
    dos.Close(fh);
    f.emulator.clearFaults();
    EXPECT_EQ(memo, readWhole(dos, "Memo")) << "the next reader has the export whole";
    // The abandoned transfer ends within about a second, its spool file with it.
    auto spooled = [&] { return !std::filesystem::is_empty(f.config.cacheDir + "/exports"); };
    for (int i = 0; i < 40 && spooled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(spooled()) << "nothing of the abandoned export stays";
    dos.Close(readme);
}

// A change waits for the drive beside the task process: while a folder's
// creation stalls, lookups and reads of what the volume holds answer; a second
// change that comes meanwhile waits its turn and reaches the drive after the
// first; a caller that gives up is let go at once, and what it sent still
// reaches the drive (once) and shows through the change feed.
TEST(NetworkVolume, AChangeThatWaitsHoldsNothingElseAndChangesKeepTheirOrder) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    FileHandle* readme = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDINPUT, &readme).ok());
    char bytes[4];
    ASSERT_EQ(4, dos.Read(readme, bytes, 4).res1);
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Forty/entry-01.txt", SHARED_LOCK)).ok());
    emu::Fault stall;
    stall.method = "POST";
    stall.pattern = "/drive/v2/files?*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 3000;
    stall.times = 1; // the first creation only
    f.emulator.addFault(stall);
    f.emulator.clearRequests();

    std::atomic<int> made{0};
    auto makeFolder = [&](const char* name) {
        return std::thread([&dos, &made, name] {
            DosReply r = dos.CreateDir(0, name);
            EXPECT_TRUE(r.ok()) << name;
            if (r.ok()) dos.UnLock(static_cast<BPTR>(r.res1));
            made++;
        });
    };
    std::thread first = makeFolder("First");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::thread second = makeFolder("Second");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    ScopedDosLock other(dos, dos.Lock(0, "Forty/entry-02.txt", SHARED_LOCK));
    EXPECT_TRUE(other.ok());
    EXPECT_EQ(4, dos.Read(readme, bytes, 4).res1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(0, made.load()) << "the lookup and the read did not wait for the changes";
    first.join();
    second.join();
    std::vector<std::string> titles;
    for (const emu::RequestRecord& r : requestsTo(f.emulator, "/drive/v2/files", "POST"))
        titles.push_back(r.jsonBody.find("\"First\"") != std::string::npos    ? "First"
                         : r.jsonBody.find("\"Second\"") != std::string::npos ? "Second"
                                                                              : "?");
    EXPECT_EQ((std::vector<std::string>{"First", "Second"}), titles)
        << "each sent once, in the order the changes came";
    EXPECT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Second", SHARED_LOCK)).ok());

    // A caller that gives up while its change waits.
    f.emulator.addFault(stall);
    start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    dos.setBreakCheck([&] { return elapsed() > std::chrono::milliseconds(200); });
    DosReply r = dos.CreateDir(0, "Given up");
    dos.setBreakCheck(nullptr);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(ERROR_BREAK, r.res2);
    EXPECT_LT(elapsed(), std::chrono::milliseconds(2000)) << "not held until the answer";
    auto onDrive = [&] {
        int n = 0;
        for (const auto& item : f.emulator.state().summary())
            if (item.title == "Given up") n++;
        return n;
    };
    for (int i = 0; i < 100 && onDrive() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, onDrive()) << "what it sent reaches the drive once";
    ASSERT_TRUE(dos.PollAndWait());
    EXPECT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Given up", SHARED_LOCK)).ok())
        << "and shows through the change feed";
    dos.Close(readme);
}

// Reads name whole, step bytes at a time; the failure's reply when one fails.
DosReply readInSteps(DosDevice& dos, FileHandle* fh, std::string& out, LONG step) {
    std::vector<char> buffer(static_cast<size_t>(step));
    for (;;) {
        DosReply r = dos.Read(fh, buffer.data(), step);
        if (r.res1 <= 0) return r;
        out.append(buffer.data(), static_cast<size_t>(r.res1));
    }
}

// A small stored file is fetched whole at its first read, in one ranged
// request on a download worker (its bytes then serve every read); a failed
// download fails the read and the next read asks afresh; a token that expired
// is renewed once; content of another size fails the reads.
TEST(NetworkVolume, ASmallFileIsFetchedWholeInOneRequestAndServedFromMemory) {
    DriveFixture f;
    f.config.cacheMaxSize = "0"; // each case downloads
    std::string small = pattern(5000, 4);
    std::string id = f.emulator.state().add("small.bin", "application/octet-stream", "", small);
    DosDevice& dos = f.mount();
    auto downloads = [&] { return requestsTo(f.emulator, "/docs/securesc/*", "GET"); };
    auto rangeOf = [](const emu::RequestRecord& r) {
        for (const auto& [name, value] : r.headers)
            if (name == "range" || name == "Range") return value;
        return std::string();
    };
    struct Case {
        const char* what;
        int faultStatus; // the first download's answer; 0: none
        bool resized;    // the drive's content is replaced by one of another size after open
        bool reads;      // the first read succeeds
        size_t requests; // downloads made by the first read
    } cases[] = {
        {"plain", 0, false, true, 1},
        {"a 404 fails the read", 404, false, false, 1},
        {"a 401 renews the token and asks again", 401, false, true, 2},
        {"another size shows the content changed", 0, true, false, 1},
    };
    // The volume knows the file's size before any case changes the drive.
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "small.bin", SHARED_LOCK)).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.emulator.clearRequests();
        if (c.faultStatus != 0) {
            emu::Fault fault;
            fault.pattern = "/docs/securesc/*";
            fault.status = c.faultStatus;
            fault.reason = c.faultStatus == 401 ? "authError" : "notFound";
            f.emulator.addFault(fault);
        }
        if (c.resized) f.emulator.state().setContent(id, small + "more");
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "small.bin", ACTION_FINDINPUT, &fh).ok());
        std::string got;
        DosReply end = readInSteps(dos, fh, got, 700);
        std::vector<emu::RequestRecord> made = downloads();
        ASSERT_EQ(c.requests, made.size());
        EXPECT_EQ("bytes=0-4999", rangeOf(made.back())) << "the whole file in one request";
        if (c.reads) {
            EXPECT_EQ(0, end.res1);
            EXPECT_TRUE(small == got) << "the file's bytes, " << got.size() << " of them";
            dos.Seek(fh, 100, OFFSET_BEGINNING);
            char again[10];
            EXPECT_EQ(10, dos.Read(fh, again, 10).res1);
            EXPECT_EQ(0, std::memcmp(again, small.data() + 100, 10));
            EXPECT_EQ(c.requests, downloads().size()) << "reads served from the bytes held";
        } else if (c.resized) {
            EXPECT_EQ(-1, end.res1);
            EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, end.res2) << "never a mix of two contents";
        } else {
            EXPECT_EQ(-1, end.res1);
            EXPECT_TRUE(got.empty());
            got.clear();
            EXPECT_EQ(0, readInSteps(dos, fh, got, 700).res1) << "the next read asks afresh";
            EXPECT_TRUE(small == got);
            EXPECT_EQ(c.requests + 1, downloads().size());
        }
        f.emulator.clearFaults();
        dos.Close(fh);
        if (c.resized) f.emulator.state().setContent(id, small);
    }
}

// With the content cache on, a small file fetched whole is kept there once
// its reader closed (the cache's disk work comes after the close's reply): the
// next reader takes it from there, asking the drive nothing.
TEST(NetworkVolume, ASmallFileFetchedWholeIsKeptInTheCacheAtItsClose) {
    DriveFixture f;
    std::string small = pattern(5000, 7);
    f.emulator.state().add("kept.bin", "application/octet-stream", "", small);
    DosDevice& dos = f.mount();
    auto downloads = [&] { return requestsTo(f.emulator, "/docs/securesc/*", "GET").size(); };
    for (size_t expected : {size_t{1}, size_t{0}}) {
        SCOPED_TRACE(expected == 1 ? "first reader" : "the next reader");
        f.emulator.clearRequests();
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "kept.bin", ACTION_FINDINPUT, &fh).ok());
        std::string got;
        EXPECT_EQ(0, readInSteps(dos, fh, got, 700).res1);
        EXPECT_TRUE(small == got);
        dos.Close(fh);
        EXPECT_EQ(expected, downloads());
    }
}

// A read parked on a small file's download is answered by the download's
// worker once the bytes came, even while the volume is busy with another
// command (here the host takes its time over a packet's log line); the
// volume accounts for it afterwards: the next read goes on from its end, and
// the content is kept for the next reader at the close.
TEST(NetworkVolume, AParkedReadIsAnsweredByItsDownloadWhileTheVolumeIsBusy) {
    DriveFixture f;
    std::string small = pattern(5000, 9);
    f.emulator.state().add("parked.bin", "application/octet-stream", "", small);
    DosDevice& dos = f.mount();
    emu::Fault stall;
    stall.method = "GET";
    stall.pattern = "/docs/securesc/*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 1500;
    f.emulator.addFault(stall);
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "parked.bin", ACTION_FINDINPUT, &fh).ok());
    std::string got(6000, '\0');
    std::promise<intptr_t> read;
    std::future<intptr_t> readDone = read.get_future();
    std::thread reader([&] { read.set_value(dos.Read(fh, got.data(), 6000).res1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(std::future_status::timeout, readDone.wait_for(std::chrono::seconds(0)))
        << "the read waits for its download";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::atomic<bool> held{false};
    SetLogSink([&](const char*) {
        if (!held.exchange(true)) holding.set_value();
        released.wait();
    });
    std::thread busy([&] { ScopedDosLock found(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK)); });
    holding.get_future().wait();
    EXPECT_EQ(std::future_status::ready, readDone.wait_for(std::chrono::seconds(5)))
        << "answered while the volume is busy";
    release.set_value();
    busy.join();
    reader.join();
    SetLogSink(nullptr);
    EXPECT_EQ(5000, readDone.get());
    EXPECT_TRUE(small == got.substr(0, 5000));
    EXPECT_EQ(0, dos.Read(fh, got.data(), 100).res1) << "the next read goes on from its end";
    dos.Close(fh);
    f.emulator.clearRequests();
    ASSERT_TRUE(dos.Open(0, "parked.bin", ACTION_FINDINPUT, &fh).ok());
    std::string again;
    EXPECT_EQ(0, readInSteps(dos, fh, again, 4096).res1);
    dos.Close(fh);
    EXPECT_TRUE(small == again);
    EXPECT_TRUE(requestsTo(f.emulator, "/docs/securesc/*", "GET").empty())
        << "the next reader takes it from the content cache";
}

// The same for a folder listing, which runs beside the task process: a lookup
// in a listed folder answers meanwhile, and so does a second lookup in the
// folder being listed once the listing came (it waited behind the first).
TEST(NetworkVolume, ALookupIsAnsweredWhileAListingWaitsForTheNetwork) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK)).ok());
    emu::Fault stall;
    stall.method = "GET";
    stall.pattern = "/drive/v2/files?*" + f.idOf("Photos") + "*";
    stall.kind = emu::Fault::Stall;
    stall.stallMs = 4000;
    f.emulator.addFault(stall);
    std::atomic<int> listedDone{0};
    auto lookUp = [&](const char* path) {
        return std::thread([&dos, &listedDone, path] {
            ScopedDosLock found(dos, dos.Lock(0, path, SHARED_LOCK));
            EXPECT_TRUE(found.ok()) << path;
            listedDone++;
        });
    };
    std::thread first = lookUp("Photos/holiday.jpg");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::thread second = lookUp("Photos/mountain.png");
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK)).ok());
    EXPECT_EQ(0, listedDone.load()) << "the lookups in the listed folder did not wait";
    first.join();
    second.join();
    EXPECT_EQ(2, listedDone.load());
    EXPECT_EQ(1u, requestsTo(f.emulator, "/drive/v2/files", "GET").size() - 1 /* the root's */)
        << "one listing for both lookups";
}

// A back-end whose folder listings end as soon as they begin: before the
// command that began one looks at the folder again (a loaded machine's
// timing). That command has parked; it must act only when it runs again.
class ListingsEndAtOnce : public cGoogleDriveHandler {
  public:
    explicit ListingsEndAtOnce(DriveFixture& f) : cGoogleDriveHandler(f.config) {
        HttpSettings settings = http.settings();
        settings.environment = f.time;
        http.setSettings(settings);
    }
    bool beginListing(const cString& folderId, std::function<void()> ready) override {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> listed = ended->get_future();
        bool begun = cGoogleDriveHandler::beginListing(folderId, [ended, ready] {
            ended->set_value();
            if (ready) ready();
        });
        if (begun) {
            EXPECT_EQ(std::future_status::ready, listed.wait_for(std::chrono::seconds(20)));
        }
        return begun;
    }
};

TEST(NetworkVolume, ACommandThatWaitedForAListingActsOnceWhenItEndsAtOnce) {
    DriveFixture f;
    SetBackendFactory([&f]() -> std::unique_ptr<cCloudHandler> {
        auto h = std::make_unique<ListingsEndAtOnce>(f);
        f.handler = h.get();
        return h;
    });
    DosDevice& dos = f.mount();
    ASSERT_TRUE(ScopedDosLock(dos, dos.Lock(0, "Readme.txt", SHARED_LOCK)).ok()); // the root listed
    auto onDrive = [&f](const std::string& title, const std::string& folder) {
        int found = 0;
        for (const auto& s : f.emulator.state().summary())
            found += s.title == title && s.parent == f.idOf(folder) && !s.trashed;
        return found;
    };
    struct Case {
        const char* name;
        std::function<DosReply()> call;
        const char* title;  // what the drive holds once, afterwards
        const char* folder; // where (a folder not listed before the call)
    } cases[] = {
        {"a new file",
         [&dos] {
             FileHandle* fh = nullptr;
             DosReply r = dos.Open(0, "Photos/new.txt", ACTION_FINDOUTPUT, &fh);
             if (r.ok()) r = dos.Close(fh);
             return r;
         },
         "new.txt", "Photos"},
        {"a move over no file",
         [&dos] { return dos.Replace(0, "Readme.txt", 0, "Documents/r.txt"); }, "r.txt",
         "Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DosReply r = c.call();
        EXPECT_TRUE(r.ok()) << "error " << r.res2;
        EXPECT_EQ(1, onDrive(c.title, c.folder));
    }
}

// Answers ranges of content; with a pause at pauseAt, the bytes before it go
// first and the rest only 50 ms later, so a piece of the reply begins there.
// Content-Range names total as the content's length (by default its own).
ScriptedServer::Script servesRanges(const std::string& content, size_t pauseAt = 0,
                                    int64_t total = -1) {
    if (total < 0) total = static_cast<int64_t>(content.size());
    return [&content, pauseAt, total](const httplib::Request& req, httplib::Response& res) {
        size_t from = 0, to = 0;
        std::sscanf(req.get_header_value("Range").c_str(), "bytes=%zu-%zu", &from, &to);
        to = std::min(to, content.size() - 1);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                            "/" + std::to_string(total));
        res.set_content_provider(
            to - from + 1, "application/octet-stream",
            [&content, from, pauseAt](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t at = from + offset, end = at + length;
                if (at < pauseAt && pauseAt < end)
                    end = pauseAt;
                else if (at == pauseAt)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return sink.write(content.data() + at, end - at);
            });
    };
}

// A read-ahead on the scripted server's content, with the flags its transfer
// thread sets and the tests wait for (20 s at most: a read left waiting fails
// the test instead of hanging it).
struct ReadAheadProbe {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false; // ready() was called

    std::unique_ptr<ReadAhead> open(const ScriptedServer& server, const std::string& content,
                                    const ReadAheadSettings& settings) {
        return std::make_unique<ReadAhead>(
            HttpSettings{}, server.baseUrl() + "/content", "Authorization: Bearer made-up",
            static_cast<int64_t>(content.size()), settings, [this] { set(ready, true); });
    }
    void set(bool& flag, bool value) {
        std::lock_guard<std::mutex> guard(lock);
        flag = value;
        changed.notify_all();
    }
    bool waitFor(const bool& flag) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return flag; });
    }
};

bool holdsContentAt(const std::vector<uint8_t>& got, const std::string& content, int64_t at) {
    return std::equal(got.begin(), got.end(), content.begin() + at,
                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

// A read that finds the transfer still running waits for it; when that
// request is in fact ending for want of room, the read must start the next
// one, or it waits forever.
TEST(ReadAheadRaces, AReadThatComesAsTheTransferPausesIsServed) {
    const std::string content = pattern(1u << 20, 4);
    ScriptedServer server(servesRanges(content));
    ReadAheadProbe probe;
    bool ended = false, goOn = false;
    ReadAheadSettings settings;
    settings.smallestWindow = settings.largestWindow = 65536;
    settings.keptBehind = 0;
    settings.pauseSeconds = 0.05;
    settings.requestEnded = [&, first = true]() mutable {
        if (!first) return;
        first = false;
        probe.set(ended, true);
        probe.waitFor(goOn);
    };
    std::unique_ptr<ReadAhead> ra = probe.open(server, content, settings);
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(ReadAhead::Status::Waiting, ra->read(0, 65536, got.data()).status);
    ASSERT_TRUE(probe.waitFor(probe.ready));
    ASSERT_EQ(65536u, ra->read(0, 65536, got.data()).bytes);
    // The ring is full and nobody reads: the request pauses, and is held just
    // as it ends while a read comes for the bytes after the held ones.
    ASSERT_TRUE(probe.waitFor(ended));
    int64_t at = 65536 + static_cast<int64_t>(ra->held());
    probe.set(probe.ready, false);
    ASSERT_EQ(ReadAhead::Status::Waiting, ra->read(at, 65536, got.data()).status);
    probe.set(goOn, true);
    ASSERT_TRUE(probe.waitFor(probe.ready)) << "the waiting read is woken";
    ASSERT_EQ(65536u, ra->read(at, 65536, got.data()).bytes);
    EXPECT_TRUE(holdsContentAt(got, content, at)) << "with its bytes";
}

// The piece of the reply that brings a waiting read's last bytes may fill the
// ring before it is stored whole: the read is woken then, not after the
// transfer has waited for room that only the read would make.
TEST(ReadAheadRaces, AReadWhoseBytesArriveAsTheRingFillsIsWokenAtOnce) {
    const std::string content = pattern(1u << 20, 5);
    // The ring holds 64 KiB and 100 bytes; the piece from 60000 on reaches
    // past both the read's end and the ring's.
    ScriptedServer server(servesRanges(content, 60000));
    ReadAheadProbe probe;
    ReadAheadSettings settings;
    settings.smallestWindow = settings.largestWindow = 65536;
    settings.keptBehind = 100;
    settings.pauseSeconds = 60;
    std::unique_ptr<ReadAhead> ra = probe.open(server, content, settings);
    std::vector<uint8_t> got(65536);
    ASSERT_EQ(ReadAhead::Status::Waiting, ra->read(0, 65536, got.data()).status);
    ASSERT_TRUE(probe.waitFor(probe.ready))
        << "the read is woken while the transfer waits for room";
    ASSERT_EQ(65536u, ra->read(0, 65536, got.data()).bytes);
    EXPECT_TRUE(holdsContentAt(got, content, 0));
}

} // namespace

// Which requests a read-ahead sends for a reader's reads, and what it makes of
// a reply for content of another size. Each case reads (offset, length) pairs
// in order, each waited for; the server then saw the Range lines listed.
// A reader in sequence whose reads grow past the window makes the ring grow
// while the bytes it holds wrap around its end: every byte still reaches the
// reader at its offset, and the window reaches the largest size.
TEST(ReadAheadRequests, TheRingGrowsUnderHeldBytesThatWrapAndKeepsThemInOrder) {
    const std::string content = pattern(3u << 20, 8);
    ScriptedServer server(servesRanges(content));
    ReadAheadProbe probe;
    ReadAheadSettings settings;
    settings.smallestWindow = 65536;
    settings.largestWindow = 1u << 20;
    settings.keptBehind = 16384;
    std::unique_ptr<ReadAhead> ra = probe.open(server, content, settings);
    int64_t at = 0;
    for (uint32_t length : {10000u, 30000u, 50000u, 70000u, 90000u, 200000u, 130000u, 400000u,
                            700000u, 1100000u, 300000u}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> got(length);
        // The transfer fills the ring, past its end and round, before the read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe.set(probe.ready, false);
        ReadAhead::Outcome o = ra->read(at, length, got.data());
        while (o.status == ReadAhead::Status::Waiting) {
            ASSERT_TRUE(probe.waitFor(probe.ready));
            probe.set(probe.ready, false);
            o = ra->read(at, length, got.data());
        }
        ASSERT_EQ(ReadAhead::Status::Done, o.status);
        ASSERT_EQ(length, o.bytes);
        EXPECT_TRUE(holdsContentAt(got, content, at));
        at += length;
    }
    EXPECT_EQ(settings.largestWindow, ra->window());
}

// A read may lend its bytes as they lie in the window (for the content
// cache's writer): the pieces follow one another from the read's offset, each
// lies as far into a disk block of memory as its offset into one of the file
// (so that its write goes direct), and they keep their bytes after the
// read-ahead went on past them, seeked elsewhere and ended. Reads in sequence
// from the start and from an unaligned seek, across blocks of the window.
TEST(ReadAheadRequests, LentBytesLieAlignedAsTheFileAndOutliveTheWindow) {
    const std::string content = pattern(9u << 20, 9);
    ScriptedServer server(servesRanges(content));
    struct Lent {
        int64_t offset;
        int64_t length;
        std::vector<LentBytes> pieces;
    };
    std::vector<Lent> kept;
    {
        ReadAheadProbe probe;
        ReadAheadSettings settings;
        settings.smallestWindow = 1u << 20;
        settings.largestWindow = 4u << 20;
        std::unique_ptr<ReadAhead> ra = probe.open(server, content, settings);
        struct Read {
            int64_t offset;
            uint32_t length;
        };
        const Read reads[] = {{0, 1000000},    {1000000, 1500000}, {2500000, 3000000},
                              {5500000, 100},  {5500100, 2000000}, {12345, 70000},
                              {82345, 4200000}};
        for (const Read& r : reads) {
            SCOPED_TRACE(r.offset);
            std::vector<uint8_t> got(r.length);
            std::vector<LentBytes> lent;
            probe.set(probe.ready, false);
            ReadAhead::Outcome o = ra->read(r.offset, r.length, got.data(), &lent);
            while (o.status == ReadAhead::Status::Waiting) {
                ASSERT_TRUE(probe.waitFor(probe.ready));
                probe.set(probe.ready, false);
                o = ra->read(r.offset, r.length, got.data(), &lent);
            }
            ASSERT_EQ(ReadAhead::Status::Done, o.status);
            ASSERT_EQ(r.length, o.bytes);
            EXPECT_TRUE(holdsContentAt(got, content, r.offset));
            kept.push_back({r.offset, r.length, std::move(lent)});
        }
    }
    for (const Lent& l : kept) {
        SCOPED_TRACE(l.offset);
        int64_t at = l.offset;
        for (const LentBytes& piece : l.pieces) {
            ASSERT_NE(nullptr, piece.owner);
            EXPECT_EQ(static_cast<uintptr_t>(at) % 4096,
                      reinterpret_cast<uintptr_t>(piece.data) % 4096);
            ASSERT_TRUE(std::equal(piece.data, piece.data + piece.n, content.begin() + at,
                                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
                << "the piece at " << at;
            at += static_cast<int64_t>(piece.n);
        }
        EXPECT_EQ(l.offset + l.length, at) << "the pieces cover the read, no more";
    }
}

TEST(ReadAheadRequests, OnlyAReadThatFollowsAnotherStreamsTheRest) {
    const std::string content = pattern(1u << 20, 6);
    std::mutex lock;
    std::vector<std::string> ranges;
    auto serve = servesRanges(content);
    ScriptedServer server([&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ranges.push_back(req.get_header_value("Range"));
        }
        serve(req, res);
    });
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, uint32_t>> reads;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"from the start: one request streams the rest",
         {{0, 4096}, {4096, 4096}},
         {"bytes=0-1048575"}},
        {"at random places: each read one request, with a little more, and no stream",
         {{500000, 4096}, {100000, 4096}, {900000, 4096}},
         {"bytes=500000-569631", "bytes=100000-169631", "bytes=900000-969631"}},
        {"a seek, then reads in sequence: the second streams on from what came",
         {{300000, 4096}, {304096, 4096}, {400000, 4096}},
         {"bytes=300000-369631", "bytes=369632-1048575"}},
    };
    for (const Case& c : cases) {
        ranges.clear();
        ReadAheadProbe probe;
        ReadAheadSettings settings;
        settings.smallestWindow = settings.largestWindow = 1u << 20;
        std::unique_ptr<ReadAhead> ra = probe.open(server, content, settings);
        for (auto [offset, length] : c.reads) {
            std::vector<uint8_t> got(length);
            probe.set(probe.ready, false);
            ReadAhead::Outcome o = ra->read(offset, length, got.data());
            if (o.status == ReadAhead::Status::Waiting) {
                ASSERT_TRUE(probe.waitFor(probe.ready)) << c.name;
                o = ra->read(offset, length, got.data());
            }
            ASSERT_EQ(ReadAhead::Status::Done, o.status) << c.name << " at " << offset;
            EXPECT_TRUE(holdsContentAt(got, content, offset)) << c.name << " at " << offset;
            // Time for a request the read should not have begun to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ra.reset(); // the stream, if any, ends
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(c.ranges, ranges) << c.name;
    }
}

TEST(ReadAheadRequests, ARangeOfContentOfAnotherSizeShowsTheContentChanged) {
    const std::string content = pattern(1u << 20, 7);
    {
        // Shorter now than the range asked for: 416, with the new total.
        ScriptedServer shorter([](const httplib::Request&, httplib::Response& res) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */1000");
        });
        ReadAheadProbe probe;
        std::unique_ptr<ReadAhead> ra = probe.open(shorter, content, ReadAheadSettings{});
        std::vector<uint8_t> got(4096);
        ASSERT_EQ(ReadAhead::Status::Waiting, ra->read(5000, 4096, got.data()).status);
        ASSERT_TRUE(probe.waitFor(probe.ready));
        ReadAhead::Outcome o = ra->read(5000, 4096, got.data());
        EXPECT_EQ(ReadAhead::Status::Failed, o.status);
        EXPECT_TRUE(o.contentChanged) << "past the new end";
    }
    // The drive holds content of another length now than the read-ahead was
    // made for.
    ScriptedServer server(servesRanges(content, 0, static_cast<int64_t>(content.size()) + 1));
    ReadAheadProbe probe;
    std::unique_ptr<ReadAhead> ra = probe.open(server, content, ReadAheadSettings{});
    std::vector<uint8_t> got(4096);
    ASSERT_EQ(ReadAhead::Status::Waiting, ra->read(1000, 4096, got.data()).status);
    ASSERT_TRUE(probe.waitFor(probe.ready));
    ReadAhead::Outcome o = ra->read(1000, 4096, got.data());
    EXPECT_EQ(ReadAhead::Status::Failed, o.status);
    EXPECT_TRUE(o.contentChanged);
}
