// The back-end against replies it must not trust: listing pages that are not
// what they claim, downloads that do not deliver what was asked. The replies
// come from the emulator's faults, or from a scripted server where the emulator
// never answers that way.
#include "backend/google_drive_handler.h"
#include "backend/range_reply.h"
#include "backend/server_numbers.h"
#include "backend/token_links.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"
#include "support/scripted_server.h"
#include "support/text_sink.h"
#include "volume/node_tree.h"

#include <functional>
#include <map>

namespace {

// A handler signed in (as far as it knows) to the service at host.
std::unique_ptr<cGoogleDriveHandler> signedInTo(const std::string& host,
                                                std::vector<std::string>* log) {
    InstallationConfig config;
    config.apiHost = host;
    config.accountsHost = host;
    config.apiKey = "test-key";
    auto h = std::make_unique<cGoogleDriveHandler>(config);
    h->init();
    h->authorised = true;
    h->expiry = INT64_MAX;
    h->logSink = [log](const std::string& line) { log->push_back(line); };
    return h;
}

std::string entry(const std::string& id, const std::string& title,
                  const std::string& more = R"("fileSize": "3")") {
    return R"({"kind": "drive#file", "id": ")" + id + R"(", "title": ")" + title +
           R"(", "mimeType": "text/plain")" + (more.empty() ? "" : ", " + more) + "}";
}

std::string page(const std::string& items, const std::string& next = "") {
    return R"({"kind": "drive#fileList", )" +
           (next.empty() ? "" : R"("nextPageToken": ")" + next + R"(", )") + R"("items": [)" +
           items + "]}";
}

bool mentions(const std::vector<std::string>& log, const std::string& text) {
    for (const std::string& line : log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(ListingReplies, APageThatIsNotACompleteFileListFailsTheListing) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> pages; // by page token ("" the first)
        bool ok;
        std::vector<std::string> titles; // in the pool afterwards
        size_t requests;
        const char* logged;
    } cases[] = {
        {"two pages",
         {{"", page(entry("a", "A"), "T2")}, {"T2", page(entry("b", "B"))}},
         true,
         {"A", "B"},
         2,
         ""},
        {"an empty page before the last",
         {{"", page("", "T2")}, {"T2", page(entry("b", "B"))}},
         true,
         {"B"},
         2,
         ""},
        {"an entry without iconLink or date is kept",
         {{"", page(entry("a", "A", "") + "," + entry("b", "B"))}},
         true,
         {"A", "B"},
         1,
         ""},
        {"an empty title shows under a name of the volume's own",
         {{"", page(entry("a", "") + "," + entry("b", "B"))}},
         true,
         {"(untitled)", "B"},
         1,
         ""},
        {"a zero byte in one title leaves out that entry only",
         {{"", page(entry("a", R"(a\u0000b)") + "," + entry("b", "B"))}},
         true,
         {"B"},
         1,
         R"(entry a ("a\x00b"): its title holds a zero byte)"},
        {"a negative size leaves out that entry only",
         {{"", page(entry("a", "A", R"("fileSize": "-5")") + "," + entry("b", "B"))}},
         true,
         {"B"},
         1,
         R"(entry a ("A"): its fileSize "-5" is negative)"},
        {"an unpaired surrogate in one title leaves out that entry only",
         {{"", page(entry("a", R"(bad\ud800)") + "," + entry("b", "B"))}},
         true,
         {"B"},
         1,
         "entry a: member title is a string that is no Unicode text"},
        {"bytes that are not UTF-8 in one title leave out that entry only",
         {{"", page(entry("a", "bad\xff") + "," + entry("b", "B"))}},
         true,
         {"B"},
         1,
         "entry a: member title is a string that is no Unicode text"},
        {"an entry without an id is named by its place",
         {{"", page(entry("b", "B") + R"(, {"kind": "drive#file", "title": "T"})")}},
         true,
         {"B"},
         1,
         "item 2 of the page: an entry without a usable id"},
        {"a page without kind",
         {{"", R"({"items": [)" + entry("b", "B") + "]}"}},
         true,
         {"B"},
         1,
         ""},
        {"the same next page again and again",
         {{"", page(entry("a", "A"), "T2")}, {"T2", page(entry("b", "B"), "T2")}},
         false,
         {},
         2,
         "named the same next page twice"},
        {"JSON cut in half",
         {{"", page(entry("a", "A"), "T2")},
          {"T2", page(entry("b", "B") + "," + entry("c", "C")).substr(0, 80)}},
         false,
         {},
         2,
         "not a complete file list"},
        {"items not a list",
         {{"", R"({"kind": "drive#fileList", "items": {}})"}},
         false,
         {},
         1,
         "items that are not a list"},
        {"an error body with status 200",
         {{"", R"({"error": {"code": 500}})"}},
         false,
         {},
         1,
         "not a file list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&c](const httplib::Request& req, httplib::Response& res) {
            auto it = c.pages.find(req.get_param_value("pageToken"));
            if (it == c.pages.end()) {
                res.status = 400;
                return;
            }
            res.set_content(it->second, "application/json");
        });
        std::vector<std::string> log;
        auto h = signedInTo(server.baseUrl(), &log);
        EXPECT_EQ(c.ok, h->listFolder(cString("F0")));
        std::vector<std::string> titles;
        for (CloudNode* node : h->nodes) {
            titles.push_back(node->title.c_str());
            EXPECT_STREQ("F0", node->parentId.c_str()) << "the listed folder holds the entry";
        }
        EXPECT_EQ(c.titles, titles);
        EXPECT_EQ(c.requests, server.requests().size());
        if (*c.logged != 0)
            EXPECT_TRUE(mentions(log, c.logged)) << (log.empty() ? "no log line" : log[0]);
        else
            EXPECT_TRUE(log.empty()) << log[0];
    }
}

std::string folderEntry(const std::string& id) {
    return R"({"kind": "drive#file", "id": ")" + id + R"(", "title": ")" + id +
           R"(", "mimeType": "application/vnd.google-apps.folder"})";
}

// The folder whose children a listing request asks for ("root" for the root).
std::string listedFolder(const httplib::Request& req) {
    std::string q = req.get_param_value("q");
    size_t end = q.find("' in parents");
    size_t start = end == std::string::npos ? end : q.rfind('\'', end - 1);
    return start == std::string::npos ? "" : q.substr(start + 1, end - start - 1);
}

TEST(ListingReplies, AnEntryNamingTheFolderOrOneAboveItIsLeftOut) {
    // root > A > B > d: A's listing names A itself, B's names A and B again.
    std::map<std::string, std::string> pages = {
        {"root", page(folderEntry("A"))},
        {"A", page(folderEntry("A") + "," + folderEntry("B") + "," + entry("c", "c"))},
        {"B", page(folderEntry("A") + "," + entry("d", "d") + "," + folderEntry("B"))},
    };
    ScriptedServer server([&pages](const httplib::Request& req, httplib::Response& res) {
        auto it = pages.find(listedFolder(req));
        if (it == pages.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/json");
    });
    std::vector<std::string> log;
    auto h = signedInTo(server.baseUrl(), &log);
    Resolution a = resolvePath(*h, "A", nullptr);
    ASSERT_NE(nullptr, a.node);
    Resolution d = resolvePath(*h, "A/B/d", nullptr);
    ASSERT_NE(nullptr, d.node) << d.error;
    EXPECT_STREQ("d", d.node->id.c_str());
    EXPECT_TRUE(h->isLiveNode(a.node)) << "the folder listed stays";
    EXPECT_EQ(a.node, nodeWithId(*h, cString("A")));
    EXPECT_NE(nullptr, resolvePath(*h, "A/c", nullptr).node);
    EXPECT_EQ(nullptr, resolvePath(*h, "A/A", nullptr).node);
    EXPECT_EQ(nullptr, resolvePath(*h, "A/B/B", nullptr).node);
    EXPECT_EQ(nullptr, resolvePath(*h, "A/B/A", nullptr).node);
    EXPECT_EQ(4u, h->nodes.count()) << "A, B, c and d, none twice";
    ASSERT_EQ(3u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("folder 'A' names entry A,")) << log[0];
    EXPECT_TRUE(mentions(log, "folder 'B' names entry A,"));
    EXPECT_TRUE(mentions(log, "folder 'B' names entry B,"));
}

TEST(ListingReplies, EachEntryWithAMemberOfTheWrongTypeIsNamedInTheLog) {
    struct Case {
        const char* member; // comes first, so that it is the member read
        const char* logged;
    } cases[] = {
        {R"("title": 5)", "member title is a number, not a string"},
        {R"("mimeType": true)", "member mimeType is a boolean, not a string"},
        {R"("fileSize": {})", "its fileSize is an object, not a number"},
        {R"("modifiedDate": [])", "member modifiedDate is a list, not a string"},
        {R"("downloadUrl": null)", "member downloadUrl is null, not a string"},
        {R"("parents": "F0")", "member parents of the wrong type"},
        {R"("labels": {"trashed": "no"})", "member labels of the wrong type"},
        {R"("exportLinks": ["x"])", "member exportLinks of the wrong type"},
        {R"("properties": {"key": "cirrusvol.mode"})", "member properties of the wrong type"},
        {R"("properties": [{"key": "cirrusvol.mode", "value": 755}])",
         "member properties of the wrong type"},
        {R"("kind": "drive#folder")", "not a file resource"},
    };
    std::string items = entry("good", "Good");
    for (size_t i = 0; i < std::size(cases); ++i)
        items += R"(,{"id": "bad)" + std::to_string(i) + R"(", )" + cases[i].member +
                 R"(, "kind": "drive#file", "title": "Bad", "mimeType": "text/plain"})";
    ScriptedServer server([&items](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(items), "application/json");
    });
    std::vector<std::string> log;
    auto h = signedInTo(server.baseUrl(), &log);
    ASSERT_TRUE(h->listFolder(cString("F0")));
    ASSERT_EQ(1u, h->nodes.count());
    EXPECT_STREQ("Good", h->nodes[0]->title.c_str());
    ASSERT_EQ(std::size(cases), log.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].member);
        // Named by its id, with its title where that is a text.
        std::string bad = "entry bad" + std::to_string(i);
        EXPECT_TRUE(log[i].find(bad + ": ") != std::string::npos ||
                    log[i].find(bad + R"( ("Bad"): )") != std::string::npos)
            << log[i];
        EXPECT_NE(std::string::npos, log[i].find(cases[i].logged)) << log[i];
    }
}

TEST(ServerNumbers, DigitsAreReadSaturatedAndAnythingElseRefused) {
    const std::string many(400, '9');
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {many, UINT64_MAX},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        EXPECT_EQ(c.value, decimalValue(c.text));
    }
    EXPECT_EQ(std::optional<double>(kLongestRetryAfter), retryAfterDelaySeconds(many));
    EXPECT_EQ(std::optional<double>(7), retryAfterDelaySeconds("7"));
    EXPECT_EQ(std::nullopt, retryAfterDelaySeconds("-7"));
    EXPECT_EQ(std::optional<int64_t>(INT64_MAX), cappedCount(many, INT64_MAX));
    EXPECT_EQ(std::optional<int64_t>(5), cappedCount("5", INT64_MAX));
    struct Line {
        const char* line;
        long status;
    } lines[] = {{"HTTP/1.1 503 Service Unavailable", 503},
                 {"HTTP/2 200", 200},
                 {"HTTP/1.1 99999999999999999999999 Big", 0},
                 {"HTTP/1.1 -200 Minus", 0},
                 {"HTTP/1.1 2000", 0},
                 {"HTTP/1.1", 0}};
    for (const Line& l : lines) EXPECT_EQ(l.status, statusOfLine(l.line)) << l.line;
}

TEST(ServerNumbers, AbsurdHeadersAndNumbersNeitherStopNorMislead) {
    const std::string many(400, '9');
    // A resumable session that answers each chunk with a 308 holding range.
    auto sessionHolding = [](std::string range) {
        return [range](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "POST") {
                res.set_header("Location", "http://" + req.get_header_value("Host") +
                                               "/upload/drive/v2/files?upload_id=s1");
                return;
            }
            res.status = 308;
            res.set_header("Range", range);
        };
    };
    // An upload of 64 bytes in a resumable session.
    auto upload64 = [](cGoogleDriveHandler& h) {
        std::string text(64, 'x');
        TextSource content(text);
        CloudNode node;
        node.title = node.driveTitle = "up.bin";
        node.newId = "n1"; // generated before: no request for ids
        h.uploadSettings.resumableThreshold = 16;
        h.uploadSettings.chunkSize = 262144;
        return h.uploadContent(&node, content, cString());
    };
    struct Case {
        const char* name;
        std::function<void(const httplib::Request&, httplib::Response&)> script;
        std::function<bool(cGoogleDriveHandler&)> run;
        bool ok;
        const char* logged;
    } cases[] = {
        {"a Retry-After of 400 digits",
         [&](const httplib::Request&, httplib::Response& res) {
             res.status = 503;
             res.set_header("Retry-After", many);
         },
         [](cGoogleDriveHandler& h) { return h.about(); }, false, nullptr},
        {"a quota beyond 64 bits reads as the largest count",
         [&](const httplib::Request&, httplib::Response& res) {
             res.set_content(R"({"quotaBytesTotal": ")" + many + R"(", "quotaBytesUsed": "5"})",
                             "application/json");
         },
         [](cGoogleDriveHandler& h) { return h.about() && h.quotaTotal == INT64_MAX; }, true,
         nullptr},
        {"a file of 2^63-1 bytes is left out of its folder",
         [](const httplib::Request&, httplib::Response& res) {
             res.set_content(page(entry("big", "big", R"("fileSize": "9223372036854775807")") +
                                  "," + entry("b", "b")),
                             "application/json");
         },
         [](cGoogleDriveHandler& h) {
             return h.listFolder(cString("F0")) && h.nodes.count() == 1 &&
                    std::string(h.nodes[0]->id.c_str()) == "b";
         },
         true, R"(entry big ("big"): its fileSize "9223372036854775807" is beyond)"},
        {"a 308 whose range passes the end of the upload",
         sessionHolding("bytes=0-9223372036854775807"), upload64, false,
         "answered with the range 'bytes=0-9223372036854775807', which lies outside it"},
        {"a 308 that holds one byte more than the upload", sessionHolding("bytes=0-64"), upload64,
         false, "answered with the range 'bytes=0-64', which lies outside it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        std::vector<std::string> log;
        auto h = signedInTo(server.baseUrl(), &log);
        EXPECT_EQ(c.ok, c.run(*h));
        if (c.logged != nullptr) {
            EXPECT_TRUE(mentions(log, c.logged)) << (log.empty() ? "no log line" : log.back());
        }
    }
}

} // namespace

namespace {

class EmulatedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        h = std::make_unique<cGoogleDriveHandler>(f.config);
        h->init();
        h->logSink = [this](const std::string& line) { log.push_back(line); };
        h->loadCodePage("windows-1250");
        h->selectCodePage("windows-1250");
        h->auth(false);
        ASSERT_TRUE(h->authorised);
        f.emulator.clearRequests();
    }
    DriveFixture f;
    std::unique_ptr<cGoogleDriveHandler> h;
    std::vector<std::string> log;
};

TEST_F(EmulatedDrive, AnEmptyReplyIsNoAnswer) {
    std::string doc = f.emulator.state().add("Doc", emu::kDocumentMime, "", "text");
    std::string file = f.emulator.state().add("f.txt", "text/plain", "", "abc");
    ASSERT_TRUE(h->listFolder(cString("root")));
    CloudNode *docNode = nullptr, *fileNode = nullptr;
    for (CloudNode* node : h->nodes) {
        if (node->id.sameText(doc.c_str())) docNode = node;
        if (node->id.sameText(file.c_str())) fileNode = node;
    }
    ASSERT_TRUE(docNode != nullptr && fileNode != nullptr);
    TextSink sink;
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::function<bool()> run;
        std::function<bool()> unchanged;
    } cases[] = {
        {"an export", "GET", "/feeds/download/*",
         [&] { return h->downloadExport(docNode->exportLinks[0], docNode, sink); },
         [&] { return sink.text.empty(); }},
        {"trashing", "PATCH", "/drive/v2/files/*",
         [&] { return h->updateEntry(fileNode, kUpdateTrash); },
         [&] { return !f.emulator.state().get(file)->trashed; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Fault empty;
        empty.kind = emu::Fault::Empty;
        empty.status = 200;
        empty.method = c.method;
        empty.pattern = c.path;
        f.emulator.clearFaults();
        f.emulator.addFault(empty);
        EXPECT_FALSE(c.run());
        EXPECT_EQ(CloudFailure::Service, h->failure);
        EXPECT_TRUE(c.unchanged());
    }
}

TEST_F(EmulatedDrive, TitlesWithEscapedCharactersComeBackUnderTheirOwnName) {
    const char* titles[] = {"tab\there", "line\nbreak", "bell\x01", "quote\" back\\slash /"};
    for (const char* title : titles) {
        CloudNode node;
        node.title = title;
        ASSERT_TRUE(h->createEntry(&node)) << title;
        EXPECT_EQ(title, f.emulator.state().get(node.id.c_str())->title);
    }
    ASSERT_TRUE(h->listFolder(cString("root")));
    for (const char* title : titles) {
        bool found = false;
        for (CloudNode* node : h->nodes) found = found || node->title.sameText(title);
        EXPECT_TRUE(found) << title;
    }
}

} // namespace

namespace {

TEST(RangeReplies, OnlyTheBytesAskedForCount) {
    struct Case {
        const char* name;
        long status;
        const char* contentRange;
        uint64_t received;
        int64_t offset, length, delivered;
    } cases[] = {
        {"the range", 206, "bytes 1000-1023/200000", 24, 1000, 24, 24},
        {"the range, total unknown", 206, "bytes 1000-1023/*", 24, 1000, 24, 24},
        {"the end of the content", 206, "bytes 150-199/200", 50, 150, 100, 50},
        {"the whole content from 0", 200, "", 100, 0, 100, 100},
        {"a page for a range", 200, "", 23, 0, 5000000, -1},
        {"the whole content from elsewhere", 200, "", 100, 50, 50, -1},
        {"a longer whole content", 200, "", 200, 0, 100, -1},
        {"half the range", 206, "bytes 0-49/200", 50, 0, 100, -1},
        {"half the range, total unknown", 206, "bytes 0-49/*", 50, 0, 100, -1},
        {"another start", 206, "bytes 10-109/200", 100, 0, 100, -1},
        {"fewer bytes than the range says", 206, "bytes 0-99/200", 50, 0, 100, -1},
        {"more bytes than the range says", 206, "bytes 0-49/200", 100, 0, 100, -1},
        {"no range", 206, "", 100, 0, 100, -1},
        {"an unreadable range", 206, "bytes=0-99/200", 100, 0, 100, -1},
        {"a range past its total", 206, "bytes 0-99/50", 100, 0, 100, -1},
        {"a reversed range", 206, "bytes 99-0/200", 100, 99, 1, -1},
        {"a range with a tail", 206, "bytes 0-99/200x", 100, 0, 100, -1},
        {"nothing there", 416, "bytes */200", 0, 300, 10, -1},
        {"an error", 500, "", 40, 0, 40, -1},
        {"a redirect", 302, "", 0, 0, 40, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.delivered,
                  deliveredRange(c.status, c.contentRange, c.received, c.offset, c.length));
    }
}

TEST(RangeReplies, ADownloadThatIgnoresItsRangeFails) {
    std::string content(5000, 'c');
    struct Case {
        const char* name;
        int status;
        std::string body, contentRange;
        int32_t offset, length;
        bool ok;
    } cases[] = {
        {"the range", 206, content.substr(100, 200), "bytes 100-299/5000", 100, 200, true},
        {"an HTML page", 200, "<html>sign in</html>\n", "", 0, 5000, false},
        {"the whole content for a later range", 200, content, "", 100, 200, false},
        {"half the range", 206, content.substr(0, 100), "bytes 0-99/5000", 0, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (!c.contentRange.empty()) res.set_header("Content-Range", c.contentRange);
            res.set_content(c.body, "application/octet-stream");
        });
        std::vector<std::string> log;
        auto h = signedInTo(server.baseUrl(), &log);
        std::vector<uint8_t> out(static_cast<size_t>(c.length));
        int32_t received = -1;
        EXPECT_EQ(c.ok, h->downloadRange(cString((server.baseUrl() + "/d").c_str()), c.offset,
                                         c.length, out.data(), &received));
        EXPECT_EQ(c.ok ? c.length : 0, received);
    }
}

TEST(RangeReplies, AReadCutShortFailsInsteadOfEndingTheFile) {
    DriveFixture f;
    std::string content(300000, 'x');
    f.emulator.state().add("cut.bin", "application/octet-stream", "", content);
    DosDevice& dos = f.mount();
    emu::Fault cut;
    cut.kind = emu::Fault::Truncate;
    cut.cutAfter = 1000;
    cut.pattern = "/docs/securesc/*";
    cut.times = 0; // every repeat is cut as well
    f.emulator.addFault(cut);
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "cut.bin", ACTION_FINDINPUT, &fh).ok());
    std::vector<char> buffer(200000);
    EXPECT_EQ(-1, dos.Read(fh, buffer.data(), 200000).res1);
    f.emulator.clearFaults();
    EXPECT_EQ(200000, dos.Read(fh, buffer.data(), 200000).res1) << "the same read again";
    dos.Close(fh);
}

} // namespace

namespace {

TEST(TokenLinks, TheTokenGoesOnlyToTheApiHostAndTheServiceDownloadHosts) {
    const std::string google = "https://www.googleapis.com", local = "http://127.0.0.1:8080";
    struct Case {
        std::string api;
        const char* url;
        bool allowed;
    } cases[] = {
        {google, "https://www.googleapis.com/download/x?alt=media", true},
        {google, "HTTPS://WWW.googleapis.com:443/x", true},
        {google, "https://docs.google.com/feeds/download/x", true},
        {google, "https://doc-0s-8c-docs.googleusercontent.com/docs/securesc/x", true},
        {google, "https://googleusercontent.com/x", false},
        {google, "https://evilgoogleusercontent.com/x", false},
        {google, "https://docs.google.com.example.com/x", false},
        {google, "https://docs.google.com:8443/x", false},
        {google, "https://example.com/x", false},
        {google, "http://www.googleapis.com/x", false},
        {google, "http://127.0.0.1:8080/x", false},
        {google, "http://localhost/x", false},
        {local, "http://127.0.0.1:8080/docs/securesc/x", true},
        {local, "http://127.0.0.1:8081/docs/securesc/x", false},
        {local, "http://localhost:8080/x", false},
        {local, "https://127.0.0.1:8080/x", false},
        {local, "https://docs.google.com/x", false},
        {local, "http://127.0.0.1:8080@example.com/x", false},
        {local, "http://example.com#@127.0.0.1:8080/x", false},
        {local, "http://example.com\\@127.0.0.1:8080/x", true}, // libcurl reaches 127.0.0.1 here
        {local, "ftp://127.0.0.1:8080/x", false},
        {local, "file:///etc/passwd", false},
        {local, "//127.0.0.1:8080/x", false},
        {local, "", false},
        {"", "http://127.0.0.1:8080/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api + " " + c.url);
        std::string why;
        EXPECT_EQ(c.allowed, tokenMayGoTo(c.url, c.api, why));
        EXPECT_EQ(c.allowed, why.empty()) << why;
    }
}

TEST(TokenLinks, ARedirectIsNotFollowed) {
    std::vector<std::string> elsewhere;
    ScriptedServer other([&elsewhere](const httplib::Request& req, httplib::Response& res) {
        elsewhere.push_back(req.get_header_value("Authorization"));
        res.set_content("bytes", "application/octet-stream");
    });
    ScriptedServer server([&other](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.baseUrl() + "/export");
    });
    std::vector<std::string> log;
    auto h = signedInTo(server.baseUrl(), &log);
    CloudNode node;
    TextSink sink;
    EXPECT_FALSE(h->downloadExport(cString((server.baseUrl() + "/export").c_str()), &node, sink));
    EXPECT_TRUE(elsewhere.empty());
}

TEST(TokenLinks, ALinkThatMayNotCarryTheTokenIsRefusedWithAClearLine) {
    ScriptedServer server([](const httplib::Request&, httplib::Response& res) {
        res.set_content("bytes", "application/octet-stream");
    });
    std::vector<std::string> log;
    auto h = signedInTo(server.baseUrl(), &log);
    CloudNode node;
    TextSink sink;
    uint8_t bytes[5];
    EXPECT_FALSE(h->downloadExport(cString("http://example.invalid/export?f=txt"), &node, sink));
    EXPECT_FALSE(h->downloadRange(cString("file:///etc/hostname"), 0, 5, bytes));
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("a request was not sent: the link goes to http://example.invalid:80: the access "
              "token goes only to the API host " +
                  server.baseUrl(),
              log[0]);
    EXPECT_NE(std::string::npos, log[1].find("file://"));
    EXPECT_TRUE(h->downloadExport(cString((server.baseUrl() + "/export").c_str()), &node, sink));
    EXPECT_EQ("bytes", sink.text);
}

} // namespace

namespace {

TEST(SignInReplies, NoMessageHoldsAToken) {
    struct Case {
        const char* name;
        const char* heldAccess; // "" none; the token files otherwise
        const char* heldRefresh;
        int tokenStatus;
        std::string tokenReply;
        int infoStatus;
        std::string infoReply;
        size_t messages;
    } cases[] = {
        {"a first login without a refresh token", "", "", 200,
         R"({"access_token": "ya29.FRESH-SECRET", "expires_in": 3599, "token_type": "Bearer"})",
         200, "{}", 1},
        {"a first login reply cut inside the token", "", "", 200,
         R"({"refresh_token": "1/NEW-REFRESH", "access_token": "ya29.CUT-SECRE)", 200, "{}", 1},
        {"refusals that echo the held tokens", "ya29.HELD-SECRET", "1/HELD-REFRESH", 400,
         "refresh token 1/HELD-REFRESH was revoked", 400,
         R"({"error": "invalid_token", "access_token" : "ya29.HELD-SECRET"})", 2},
        {"a refusal that echoes the request form encoded", "ya29.HELD-SECRET", "1/HELD-REFRESH",
         400, "bad request: grant_type=refresh_token&refresh_token=1%2FHELD-REFRESH&x=1", 400,
         R"({"error": "invalid_token", "echo": "token ya29.HELD-SECRET"})", 2},
    };
    const char* secrets[] = {"FRESH-SECRET", "CUT-SECRE", "NEW-REFRESH", "HELD-SECRET",
                             "HELD-REFRESH"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveFixture f;
        ScriptedServer server([&c](const httplib::Request& req, httplib::Response& res) {
            bool token = req.path == "/o/oauth2/token";
            res.status = token ? c.tokenStatus : c.infoStatus;
            res.set_content(token ? c.tokenReply : c.infoReply, "application/json");
        });
        if (*c.heldAccess != 0) {
            std::ofstream(f.settings / "google_drive_access_token") << c.heldAccess;
            std::ofstream(f.settings / "google_drive_refresh_token") << c.heldRefresh;
        }
        f.config.apiHost = f.config.accountsHost = server.baseUrl();
        auto h = f.makeHandler(); // its retries wait on made-up time
        h->init();
        h->auth(false);
        EXPECT_FALSE(h->authorised);
        auto shown = f.requesters->shown();
        ASSERT_EQ(c.messages, shown.size());
        for (const auto& message : shown) {
            EXPECT_NE(std::string::npos, message.text.find("[hidden]")) << message.text;
            for (const char* secret : secrets)
                EXPECT_EQ(std::string::npos, message.text.find(secret)) << message.text;
            EXPECT_EQ(std::string::npos, message.text.find(f.config.clientSecret));
        }
    }
}

} // namespace

namespace {

TEST(SignInReplies, ATokenCheckThatIsNoAnswerSignsNobodyIn) {
    struct Case {
        int status;
        const char* body;
        const char* why;
    } cases[] = {
        {500, R"({"error": {"code": 500, "message": "backendError"}})", "the reply had status 500"},
        {200, R"({"audience": "x", "expires_in": 35)", "the reply was not readable"},
        {200, "<html>a portal page</html>", "the reply was not readable"},
        {200, "[]", "the reply was not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        DriveFixture f;
        ScriptedServer server([&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        std::ofstream(f.settings / "google_drive_access_token") << "ya29.held";
        std::ofstream(f.settings / "google_drive_refresh_token") << "1/held";
        f.config.apiHost = f.config.accountsHost = server.baseUrl();
        auto h = f.makeHandler(); // its retries wait on made-up time
        h->init();
        h->auth(false);
        EXPECT_FALSE(h->authorised);
        auto shown = f.requesters->shown();
        ASSERT_EQ(2u, shown.size()) << "the held token's check, then the final one";
        EXPECT_EQ("cGoogleDriveHandler::auth() curl_easy_perform() failed: " + std::string(c.why),
                  shown[0].text);
    }
}

} // namespace
