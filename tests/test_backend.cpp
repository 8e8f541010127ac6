// The Drive back-end against the emulator: item parsing, listing, transfers and
#include <cstring>
// metadata changes.
#include "backend/http_layer.h"
#include "support/drive_fixture.h"
#include "support/parse_backend.h"
#include "support/request_log.h"
#include "volume/locks.h"

namespace {

class Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        h = std::make_unique<cGoogleDriveHandler>(f.config);
        h->init();
        h->auth(false);
        ASSERT_TRUE(h->authorised);
        f.emulator.clearRequests();
    }
    DriveFixture f;
    std::unique_ptr<cGoogleDriveHandler> h;
};

TEST(ParseItem, FieldsFromOneFileResource) {
    TestBackendForParse h;
    struct Case {
        const char* json;
        const char* id;
        const char* title;
        const char* parent;
        bool folder;
        int64_t size;
        uint32_t links;
    } cases[] = {
        {"\"kind\": \"drive#file\",\n \"id\": \"A1\",\n \"iconLink\": \"i\",\n \"title\": "
         "\"Big\",\n"
         " \"mimeType\": \"application/octet-stream\",\n \"modifiedDate\": "
         "\"2018-01-14T12:34:56.789Z\",\n"
         " \"parents\": [{\"parentLink\": \"https://h/drive/v2/files/P9\",\n \"isRoot\": false}],\n"
         " \"downloadUrl\": \"https://h/d\",\n \"fileSize\": \"3221225472\"",
         "A1", "Big", "P9", false, 3221225472LL, 0},
        {"\"id\": \"F\",\n \"iconLink\": \"i\",\n \"title\": \"Dir\",\n"
         " \"mimeType\": \"application/vnd.google-apps.folder\",\n \"modifiedDate\": \"x\",\n"
         " \"parentLink\": \"https://h/drive/v2/files/ROOT\",\n \"isRoot\": true",
         "F", "Dir", "", true, 0, 0},
        {"\"id\": \"G\",\n \"iconLink\": \"i\",\n \"title\": \"NotDir\",\n"
         " \"mimeType\": \"application/vnd.google-apps.folderX\",\n \"parentLink\": \"/\",\n "
         "\"isRoot\": false",
         "G", "NotDir", "", false, 0, 0},
        {"\"id\": \"D\",\n \"title\": \"NoIcon\",\n \"exportLinks\": {\n  \"a\": \"L1\",\n  \"b\": "
         "\"L2\"\n },\n"
         " \"fileSize\": \"5\"",
         "D", "", "", false, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        CloudNode node;
        parseItem(h, c.json, &node);
        EXPECT_STREQ(c.id, node.id.c_str());
        EXPECT_STREQ(c.title, node.title.c_str());
        EXPECT_STREQ(c.parent, node.parentId.c_str());
        EXPECT_EQ(c.folder, node.isFolder != 0);
        EXPECT_EQ(c.size, node.fileSize);
        EXPECT_EQ(c.links, node.exportLinks.count());
        parseItem(h, c.json, &node);
        EXPECT_EQ(c.links, node.exportLinks.count()) << "filling again does not repeat links";
    }
    CloudNode big;
    parseItem(h, cases[0].json, &big);
    FileInfoBlock fib;
    fillFileInfo(h, &big, &fib);
    EXPECT_EQ(INT32_MAX, fib.fib_Size) << "beyond 32 bits the largest value is shown";
    EXPECT_EQ(14623, fib.fib_Date.ds_Days);
}

TEST_F(Backend, ListingQueriesAndPagesBeyond64KiB) {
    std::string folder = f.emulator.state().add("Wide", emu::kFolderMime, "");
    for (int i = 0; i < 20; ++i) {
        std::string id = f.emulator.state().add(std::string(3000, 'w') + std::to_string(i),
                                                "text/plain", folder, "x");
        f.emulator.state().setDescription(id, std::string(2000, 'd'));
    }
    EXPECT_TRUE(h->listFolder(cString(folder.c_str())));
    EXPECT_EQ(20u, h->nodes.count());
    EXPECT_EQ(100u, h->nodes[0]->title.size()) << "titles are cut at 100";
    EXPECT_TRUE(h->listFolder(cString("root")));
    EXPECT_TRUE(h->listFolder(cString("")));
    auto lists = requestsTo(f.emulator, "/drive/v2/files");
    ASSERT_GE(lists.size(), 4u);
    EXPECT_NE(std::string::npos, lists[1].query.find("pageToken="))
        << "20 entries: two pages of 16";
    EXPECT_NE(std::string::npos,
              lists[0].query.find("q=trashed=false and '" + folder + "' in parents"));
    EXPECT_NE(std::string::npos, lists[2].query.find("q=trashed=false and 'root' in parents"));
    EXPECT_NE(std::string::npos, lists.back().query.find("q=trashed=false"));
    EXPECT_EQ(std::string::npos, lists.back().query.find("in parents"))
        << "an empty id: no parent condition";
}

TEST_F(Backend, RangesAndErrors) {
    std::string data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    std::string id = f.emulator.state().add("r.bin", "application/octet-stream", "", data);
    auto file = f.emulator.state().get(id);
    std::string url = f.emulator.baseUrl() + "/docs/securesc/" + id + "?e=download&gd=true";
    for (int32_t length : {24, 65535, 65536, 100000}) {
        std::vector<uint8_t> out(static_cast<size_t>(length));
        int32_t received = 0;
        ASSERT_TRUE(h->downloadRange(cString(url.c_str()), 1000, length, out.data(), &received))
            << length;
        EXPECT_EQ(length, received);
        EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 1000, static_cast<size_t>(length)))
            << length;
    }
    EXPECT_EQ("bytes=1000-1023", headerOf(requestsTo(f.emulator, "/docs/securesc/*")[0], "Range"));
    int32_t received = -1;
    std::vector<uint8_t> out(100);
    EXPECT_TRUE(h->downloadRange(cString(url.c_str()), 199950, 100, out.data(), &received));
    EXPECT_EQ(50, received) << "only what arrived counts";
    emu::Fault fault;
    fault.pattern = "/docs/securesc/*";
    fault.status = 500;
    f.emulator.addFault(fault);
    EXPECT_FALSE(h->downloadRange(cString(url.c_str()), 0, 100, out.data(), &received));
}

TEST_F(Backend, CreateUploadRenameTrashAndAbout) {
    CloudNode folder;
    folder.title = "say \"hi\"";
    folder.isFolder = 1;
    ASSERT_TRUE(h->createFolder(&folder));
    auto made = f.emulator.state().get(folder.id.c_str());
    ASSERT_TRUE(made);
    EXPECT_EQ("say \"hi\"", made->title);
    EXPECT_TRUE(made->isFolder());
    EXPECT_EQ(f.emulator.state().rootId(), made->parent);

    CloudNode file;
    file.title = "data.bin";
    file.parentId = folder.id;
    ASSERT_TRUE(h->createEntry(&file));
    cBuffer buffer;
    std::string bytes(1048576, 'z');
    buffer.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer.size = static_cast<int32_t>(bytes.size());
    buffer.position = 0;
    ASSERT_TRUE(h->upload(&file, &buffer));
    EXPECT_EQ(1048576, file.fileSize);
    EXPECT_EQ(bytes, f.emulator.state().get(file.id.c_str())->content());
    auto put = requestsTo(f.emulator, "/upload/drive/v2/files/*");
    ASSERT_EQ(1u, put.size());
    EXPECT_EQ("PUT", put[0].method);
    EXPECT_EQ(1048576u, put[0].bodySize);
    EXPECT_TRUE(h->listFolder(folder.id)) << "a GET after the PUT is a GET";
    EXPECT_EQ("GET", f.emulator.requests().back().method);

    file.title = "renamed.bin";
    ASSERT_TRUE(h->updateEntry(&file, true, false));
    EXPECT_STREQ("renamed.bin", file.lowerTitle.c_str());
    file.lowerTitle = "kept";
    ASSERT_TRUE(h->updateEntry(&file, false, true));
    EXPECT_STREQ("kept", file.lowerTitle.c_str()) << "trashing does not re-read the node";
    EXPECT_TRUE(f.emulator.state().get(file.id.c_str())->trashed);
    EXPECT_FALSE(h->updateEntry(&file, false, false));

    CloudNode ghost;
    ghost.id = "no-such-id";
    ghost.title = "x";
    EXPECT_FALSE(h->updateEntry(&ghost, true, false));
    EXPECT_STREQ("x", ghost.title.c_str());

    ASSERT_TRUE(h->about());
    EXPECT_STREQ("demo.user@example.com", h->accountEmail.c_str());
    EXPECT_EQ(16106127360LL, h->quotaTotal);
    EXPECT_EQ(f.emulator.state().bytesUsed(), h->quotaUsed);
}

TEST_F(Backend, LongLinesFailInsteadOfBeingCutShort) {
    std::string url = f.emulator.baseUrl() + "/docs/securesc/x?" + std::string(5000, 'a');
    uint8_t out[4];
    f.emulator.clearRequests();
    EXPECT_FALSE(h->downloadRange(cString(url.c_str()), 0, 4, out));
    EXPECT_TRUE(f.emulator.requests().empty());
}

} // namespace
