// The Drive back-end against the emulator: item parsing, listing, transfers and
// metadata changes; the reply text; the configuration keys.
#include "backend/http_layer.h"
#include "backend/transfer_progress.h"
#include "support/drive_fixture.h"
#include "support/parse_backend.h"
#include "support/request_log.h"
#include "volume/locks.h"

#include <cstring>
#include <functional>

namespace {

// Each test gets its own emulator and a handler already signed in to it. The request log is
// emptied last, so indices into the log count from the test's own first request and not from the
// sign-in.
class Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        f.config.pageSize = 16; // small pages, so that 20 entries take two
        // The page size has to stand in config before this line, because the handler is built from
        // config here; a later change to config is not what these tests rely on.
        h = f.makeHandler();
        h->init();
        h->auth(false);
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on
        // a handler that failed to sign in.
        ASSERT_TRUE(h->authorised);
        f.emulator.clearRequests();
    }
    // The next matching request answers status 200 with no body at all.
    void emptyReply(const char* method, const char* path, int nth = 1) {
        emu::Fault fault;
        fault.kind = emu::Fault::Empty;
        fault.status = 200;
        fault.method = method;
        fault.pattern = path;
        // Counts the matching requests: with 2 the first one is answered normally and the second
        // one comes back empty, which is how a listing can be broken on its second page.
        fault.nth = nth;
        f.emulator.addFault(fault);
    }
    // Declared before the handler on purpose. Members are destroyed in reverse order, so the
    // handler goes while the emulator still runs.
    DriveFixture f;
    std::unique_ptr<cGoogleDriveHandler> h;
};

// Needs no emulator: the handler here merely lends its conversions to parseItem.
TEST(ParseItem, FieldsFromOneFileResource) {
    TestBackendForParse h;
    // One JSON text and the node fields it must give. The parent is the last part of parentLink
    // (".../files/P9" gives "P9"), but isRoot turns it into "" whatever the link says. The type
    // "...folderX" guards against matching the folder type by its beginning alone. A file without
    // fileSize has size 0.
    struct Case {
        const char* json;
        const char* id;
        const char* title;
        const char* parent;
        bool folder;
        int64_t size;
        uint32_t links;
    } cases[] = {
        {"{\"kind\": \"drive#file\",\n \"id\": \"A1\",\n \"iconLink\": \"i\",\n \"title\": "
         "\"Big\",\n"
         " \"mimeType\": \"application/octet-stream\",\n \"modifiedDate\": "
         "\"2018-01-14T12:34:56.789Z\",\n"
         " \"parents\": [{\"parentLink\": \"https://h/drive/v2/files/P9\",\n \"isRoot\": false}],\n"
         " \"downloadUrl\": \"https://h/d\",\n \"fileSize\": \"3221225472\"}",
         "A1", "Big", "P9", false, 3221225472LL, 0},
        {"{\"id\": \"F\",\n \"iconLink\": \"i\",\n \"title\": \"Dir\",\n"
         " \"mimeType\": \"application/vnd.google-apps.folder\",\n \"modifiedDate\": \"x\",\n"
         " \"parents\": [{\"parentLink\": \"https://h/drive/v2/files/ROOT\",\n \"isRoot\": true}]}",
         "F", "Dir", "", true, 0, 0},
        {"{\"id\": \"G\",\n \"iconLink\": \"i\",\n \"title\": \"NotDir\",\n"
         " \"mimeType\": \"application/vnd.google-apps.folderX\",\n \"parents\": [{\"parentLink\": "
         "\"/\",\n \"isRoot\": false}]}",
         "G", "NotDir", "", false, 0, 0},
        // Without iconLink the entry keeps every other member.
        {"{\"id\": \"D\",\n \"title\": \"NoIcon\",\n \"mimeType\": "
         "\"application/vnd.google-apps.document\",\n \"exportLinks\": {\n  \"a\": \"L1\",\n  "
         "\"b\": \"L2\"\n },\n"
         " \"fileSize\": \"5\"}",
         "D", "NoIcon", "", false, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        CloudNode node;
        ASSERT_TRUE(parseItem(h, c.json, &node));
        EXPECT_STREQ(c.id, node.id.c_str());
        EXPECT_STREQ(c.title, node.title.c_str());
        EXPECT_STREQ(c.parent, node.parentId.c_str());
        EXPECT_EQ(c.folder, node.isFolder != 0);
        EXPECT_EQ(c.size, node.fileSize);
        EXPECT_EQ(c.links, node.exportLinks.count());
        // The same node is filled a second time: its two links in case D must stay two, not become
        // four, since a refreshed listing may fill a node that already has them.
        ASSERT_TRUE(parseItem(h, c.json, &node));
        EXPECT_EQ(c.links, node.exportLinks.count()) << "filling again does not repeat links";
    }
    CloudNode big;
    // The first case is 3221225472 bytes (3 GiB), more than the 2147483647 that the signed 32-bit
    // size field can hold.
    ASSERT_TRUE(parseItem(h, cases[0].json, &big));
    FileInfoBlock fib;
    fillFileInfo(h, &big, &fib);
    EXPECT_EQ(INT32_MAX, fib.fib_Size) << "beyond 32 bits the largest value is shown";
    // AmigaDOS counts days from 1 January 1978. Forty years of 365 days are 14600, ten leap days
    // make 14610, and 14 January is 13 days on: 14623.
    EXPECT_EQ(14623, fib.fib_Date.ds_Days);
}

TEST_F(Backend, ListingQueriesAndPagesBeyond64KiB) {
    std::string folder = f.emulator.state().add("Wide", emu::kFolderMime, "");
    // With 16 entries a page the 20 make a page of 16 and one of 4. The number that tells the
    // titles apart stands after 3000 equal letters, so once cut to 100 all twenty titles are the
    // same.
    for (int i = 0; i < 20; ++i) {
        std::string id = f.emulator.state().add(std::string(3000, 'w') + std::to_string(i),
                                                "text/plain", folder, "x");
        f.emulator.state().setDescription(id, std::string(2000, 'd'));
    }
    EXPECT_TRUE(h->listFolder(cString(folder.c_str())));
    // Twenty nodes although their cut titles are equal: entries must not be merged by title.
    EXPECT_EQ(20u, h->nodes.count());
    EXPECT_EQ(100u, h->nodes[0]->title.size()) << "titles are cut at 100";
    // The log now holds the two pages of the wide folder at 0 and 1, and the first page of the
    // root at 2. The last listing has an empty id and is looked up from the end of the log,
    // because the root may itself take more than one page.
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

// Stands outside the Backend fixture because that one sets pages of 16; here the page size stays
// as the fixture's settings give it, and the query must ask for 1000.
TEST(Listing, PagesOfTheConfiguredSizeWithOnlyTheMembersTheVolumeReads) {
    DriveFixture f;
    std::string folder = f.emulator.state().add("Many", emu::kFolderMime, "");
    for (int i = 0; i < 2500; ++i)
        f.emulator.state().add("f" + std::to_string(i), "text/plain", folder, "x");
    auto h = f.makeHandler();
    h->init();
    h->auth(false);
    f.emulator.clearRequests();
    ASSERT_TRUE(h->listFolder(cString(folder.c_str())));
    EXPECT_EQ(2500u, h->nodes.count());
    auto pages = requestsTo(f.emulator, "/drive/v2/files");
    ASSERT_EQ(3u, pages.size()) << "1000, 1000 and 500 entries";
    for (const auto& page : pages) {
        EXPECT_NE(std::string::npos, page.query.find("maxResults=1000"));
        // The whole member list is compared as text, so a member added to or dropped from the
        // request must be changed here too. Without nextPageToken in it the Drive API would leave
        // the token out of its reply, and a listing would end after its first page.
        EXPECT_NE(std::string::npos,
                  page.query.find("fields=kind,nextPageToken,items(kind,id,etag,title,mimeType,"
                                  "iconLink,modifiedDate,createdDate,fileSize,downloadUrl,"
                                  "md5Checksum,exportLinks,labels/trashed,"
                                  "parents(id,isRoot,parentLink),"
                                  "properties(key,value,visibility),driveId,sharedWithMeDate,"
                                  "editable,capabilities(canEdit,canRename,canTrash,"
                                  "canAddChildren))"))
            << page.query;
    }
    // The last entry of the last page sits at the last index, so the pages were appended in the
    // order they came.
    EXPECT_STREQ("f2499", h->nodes[2499]->title.c_str());
}

TEST_F(Backend, RangesAndErrors) {
    std::string data(200000, '\0');
    // A pattern that repeats after 256 bytes, so a range read from a slightly wrong offset does
    // not match. Offset 1000, for instance, holds 13000 modulo 256, which is 200, and offset 1001
    // holds 213.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    std::string id = f.emulator.state().add("r.bin", "application/octet-stream", "", data);
    auto file = f.emulator.state().get(id);
    std::string url = f.emulator.baseUrl() + "/docs/securesc/" + id + "?e=download&gd=true";
    // A short read, the two lengths on either side of the 64 KiB edge, and one well past it.
    for (int32_t length : {24, 65535, 65536, 100000}) {
        std::vector<uint8_t> out(static_cast<size_t>(length));
        int32_t received = 0;
        ASSERT_TRUE(h->downloadRange(cString(url.c_str()), 1000, length, out.data(), &received))
            << length;
        EXPECT_EQ(length, received);
        EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 1000, static_cast<size_t>(length)))
            << length;
    }
    // The end of an HTTP range is inclusive: 24 bytes from 1000 end at 1000 + 24 - 1 = 1023.
    EXPECT_EQ("bytes=1000-1023", headerOf(requestsTo(f.emulator, "/docs/securesc/*")[0], "Range"));
    int32_t received = -1;
    std::vector<uint8_t> out(100);
    // The file ends at 200000, so 100 bytes asked for at 199950 can bring 50. A short answer at
    // the end of a file is a success, and the caller must look at received rather than at the
    // length it asked for.
    EXPECT_TRUE(h->downloadRange(cString(url.c_str()), 199950, 100, out.data(), &received));
    EXPECT_EQ(50, received) << "only what arrived counts";
    emu::Fault fault;
    fault.pattern = "/docs/securesc/*";
    fault.status = 500;
    fault.times = 0; // every repeat fails as well
    f.emulator.addFault(fault);
    // The handler's HTTP layer waits on the fixture's made-up time, so the retries before this
    // failure cost the test no real waiting.
    EXPECT_FALSE(h->downloadRange(cString(url.c_str()), 0, 100, out.data(), &received));
}

TEST_F(Backend, CreateUploadRenameTrashAndAbout) {
    CloudNode folder;
    // The quotes must be escaped in the JSON body that creates the folder; the title read back
    // from the emulator shows whether they survived both ways.
    folder.title = "say \"hi\"";
    folder.isFolder = 1;
    ASSERT_TRUE(h->createFolder(&folder));
    auto made = f.emulator.state().get(folder.id.c_str());
    ASSERT_TRUE(made);
    EXPECT_EQ("say \"hi\"", made->title);
    EXPECT_TRUE(made->isFolder());
    // No parent was set on the node, which means the root.
    EXPECT_EQ(f.emulator.state().rootId(), made->parent);

    CloudNode file;
    file.title = "data.bin";
    file.parentId = folder.id;
    ASSERT_TRUE(h->createEntry(&file));
    cBuffer buffer;
    std::string bytes(1048576, 'z');
    buffer.write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The test sets size and position itself instead of leaning on what write() does to them, so
    // the upload covers the buffer from its start to its end.
    buffer.size = static_cast<int32_t>(bytes.size());
    buffer.position = 0;
    ASSERT_TRUE(h->upload(&file, &buffer));
    EXPECT_EQ(1048576, file.fileSize);
    EXPECT_EQ(bytes, f.emulator.state().get(file.id.c_str())->content());
    auto put = requestsTo(f.emulator, "/upload/drive/v2/files/*");
    // The whole 1 MiB goes up in one PUT; a transfer split into chunks would show here as more
    // requests.
    ASSERT_EQ(1u, put.size());
    EXPECT_EQ("PUT", put[0].method);
    EXPECT_EQ(1048576u, put[0].bodySize);
    EXPECT_TRUE(h->listFolder(folder.id)) << "a GET after the PUT is a GET";
    EXPECT_EQ("GET", f.emulator.requests().back().method);

    file.title = "renamed.bin";
    // The test changes title alone, so a new lowerTitle can come from nowhere but the update.
    ASSERT_TRUE(h->updateEntry(&file, kUpdateTitle | kUpdateParent));
    EXPECT_STREQ("renamed.bin", file.lowerTitle.c_str());
    // A marker value no reply contains: if trashing filled the node from its reply, the marker
    // would be lost.
    file.lowerTitle = "kept";
    ASSERT_TRUE(h->updateEntry(&file, kUpdateTrash));
    EXPECT_STREQ("kept", file.lowerTitle.c_str()) << "trashing does not re-read the node";
    EXPECT_TRUE(f.emulator.state().get(file.id.c_str())->trashed);
    // With no update bit set there is nothing to send, and the call reports failure rather than
    // success.
    EXPECT_FALSE(h->updateEntry(&file, 0));

    // An id the drive does not know: the update must fail and leave the node's title as it was.
    CloudNode ghost;
    ghost.id = "no-such-id";
    ghost.title = "x";
    EXPECT_FALSE(h->updateEntry(&ghost, kUpdateTitle | kUpdateParent));
    EXPECT_STREQ("x", ghost.title.c_str());

    ASSERT_TRUE(h->about());
    EXPECT_STREQ("demo.user@example.com", h->accountEmail.c_str());
    // 15 GiB, that is 15 * 1073741824; the value needs a 64-bit field.
    EXPECT_EQ(16106127360LL, h->quotaTotal);
    EXPECT_EQ(f.emulator.state().bytesUsed(), h->quotaUsed);
}

TEST_F(Backend, LongLinesFailInsteadOfBeingCutShort) {
    std::string url = f.emulator.baseUrl() + "/docs/securesc/x?" + std::string(5000, 'a');
    uint8_t out[4];
    f.emulator.clearRequests();
    EXPECT_FALSE(h->downloadRange(cString(url.c_str()), 0, 4, out));
    // The empty log shows that the overlong address was turned down before anything was sent, not
    // by the server. A cut address would have reached the emulator as a request for something
    // else.
    EXPECT_TRUE(f.emulator.requests().empty());
}

// Runs eight requests of different kinds through one handler, then compares the log with a table.
// A method, content type or body left over from the request before would show as a wrong row.
TEST_F(Backend, EachRequestHasItsOwnShapeWhateverCameBefore) {
    CloudNode file;
    file.title = "shape.txt";
    ASSERT_TRUE(h->createEntry(&file));
    ASSERT_TRUE(h->updateEntry(&file, kUpdateTitle | kUpdateParent));
    cBuffer buffer;
    buffer.write("abc", 3);
    buffer.size = 3;
    buffer.position = 0;
    ASSERT_TRUE(h->upload(&file, &buffer));
    // Cleared by hand so that the assertion after auth() can hold only if auth() set it again.
    h->authorised = false;
    h->auth(true); // validates the held token: a form after the upload
    ASSERT_TRUE(h->authorised);
    ASSERT_TRUE(h->about());
    uint8_t bytes[2];
    ASSERT_TRUE(h->downloadRange(file.downloadUrl, 1, 2, bytes));
    std::string downloadPath = file.downloadUrl.c_str();
    // The log keeps paths without host or query, so both are taken off the download address. The
    // prefix is checked first, since cutting by length would make nonsense of an address on
    // another host.
    ASSERT_EQ(0u, downloadPath.rfind(f.emulator.baseUrl(), 0));
    downloadPath = downloadPath.substr(f.emulator.baseUrl().size());
    downloadPath = downloadPath.substr(0, downloadPath.find('?'));
    // What the log must say of one request. The rows stand in the order of the calls above;
    // creating an entry takes two (an id, then the POST), and about() takes two as well (the
    // quota, then the root folder).
    struct Shape {
        const char* method;
        std::string path;
        const char* contentType;
        bool bearer;
    } expected[] = {
        {"GET", "/drive/v2/files/generateIds", "", true},
        {"POST", "/drive/v2/files", "application/json", true},
        {"PATCH", "/drive/v2/files/" + std::string(file.id.c_str()), "application/json", true},
        {"PUT", "/upload/drive/v2/files/" + std::string(file.id.c_str()),
         "application/octet-stream", true},
        {"POST", "/oauth2/v1/tokeninfo", "application/x-www-form-urlencoded", false},
        {"GET", "/drive/v2/about", "", true},
        {"GET", "/drive/v2/files/root", "", true},
        {"GET", downloadPath, "", true},
    };
    auto log = f.emulator.requests();
    // Fatal on purpose: the loop below indexes both lists with one counter.
    ASSERT_EQ(std::size(expected), log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].method, log[i].method);
        EXPECT_EQ(expected[i].path, log[i].path);
        EXPECT_EQ(expected[i].contentType, headerOf(log[i], "Content-Type"));
        // The log masks token values, so what can be checked is whether a bearer token was sent.
        // The token check must go without that header.
        EXPECT_EQ(expected[i].bearer ? "Bearer ***" : "", headerOf(log[i], "Authorization"));
        EXPECT_EQ("", headerOf(log[i], "Expect")) << "no request waits for 100-continue";
    }
    // Row 3 is the PUT, and its body is the three bytes "abc".
    EXPECT_EQ(3u, log[3].bodySize);
    EXPECT_EQ("bytes=1-2", headerOf(log.back(), "Range"));
    EXPECT_EQ("", headerOf(log[5], "Range")) << "the range line stays with its request";
}

TEST_F(Backend, AnEmptyReplyWhereABodyIsReadFailsAndTakesNothing) {
    // Twenty entries at 16 a page give the listing a second page, which the first case needs.
    std::string folder = f.emulator.state().add("Full", emu::kFolderMime, "");
    for (int i = 0; i < 20; ++i)
        f.emulator.state().add("entry" + std::to_string(i), "text/plain", folder, "content");
    // Fetched first so that the account fields hold real values; otherwise the quota case would
    // compare empty fields with empty fields.
    ASSERT_TRUE(h->about());
    CloudNode file;
    file.title = "kept.txt";
    ASSERT_TRUE(h->createEntry(&file));
    // Stays without an id throughout: an id here after the failed creation would have been taken
    // from an older reply.
    CloudNode fresh;
    fresh.title = "fresh.txt";
    cBuffer buffer;
    buffer.write("abc", 3);
    buffer.size = 3;
    // Everything a wrongly read reply could change, joined into one text, so that one comparison
    // covers it and a failure prints both states.
    auto snapshot = [&] {
        return std::to_string(h->nodes.count()) + "|" + file.id.c_str() + "|" + file.title.c_str() +
               "|" + file.lowerTitle.c_str() + "|" + file.downloadUrl.c_str() + "|" +
               std::to_string(file.fileSize) + "|" + fresh.id.c_str() + "|" +
               h->accountEmail.c_str() + "|" + std::to_string(h->quotaTotal);
    };
    // One operation with the request of it that gets the empty answer. The operations capture by
    // reference and share file, fresh and buffer, so each must leave them fit for the cases after
    // it.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        int nth;
        std::function<bool()> run;
    } cases[] = {
        {"the second page of a listing", "GET", "/drive/v2/files", 2,
         [&] { return h->listFolder(cString(folder.c_str())); }},
        {"a new entry", "POST", "/drive/v2/files", 1, [&] { return h->createEntry(&fresh); }},
        // To a new title, restored on failure as the volume does: the drive,
        // asked after the empty answer, still holds the old one.
        {"a rename", "PATCH", "/drive/v2/files/*", 1,
         [&] {
             cString old = file.driveTitle;
             file.driveTitle = "other.txt";
             bool ok = h->updateEntry(&file, kUpdateTitle | kUpdateParent);
             // The snapshot does not cover driveTitle, so it is put back by hand; the upload case
             // works on the same node next.
             if (!ok) file.driveTitle = old;
             return ok;
         }},
        {"an upload", "PUT", "/upload/drive/v2/files/*", 1,
         [&] {
             buffer.position = 0;
             return h->upload(&file, &buffer);
         }},
        {"the account's quota", "GET", "/drive/v2/about", 1, [&] { return h->about(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before the listing below, which a fault left over from the previous case could
        // otherwise hit.
        f.emulator.clearFaults();
        // The reply text now holds a listing page: other entries' ids and links.
        ASSERT_TRUE(h->listFolder(cString(folder.c_str())));
        // Taken after the listing, which may itself add nodes; the count compared later then tells
        // of the failed operation alone.
        std::string before = snapshot();
        // Added last, so that the fault meets the case's own request and not the listing that
        // prepares it.
        emptyReply(c.method, c.path, c.nth);
        EXPECT_FALSE(c.run());
        // For the listing case this means that the 16 entries of the good first page are not kept
        // either: a folder is taken whole or not at all.
        EXPECT_EQ(before, snapshot());
    }
}

TEST(ReplyText, HoldsUpToItsBoundFollowedByAZero) {
    cReplyText text;
    ASSERT_TRUE(text.append("ab", 2));
    ASSERT_TRUE(text.append("c", 1));
    EXPECT_STREQ("abc", text.c_str());
    EXPECT_EQ(3u, text.received);
    text.reset();
    EXPECT_STREQ("", text.c_str());
    EXPECT_EQ(0u, text.received);
    // One byte more than kInitial, so the very first append already exceeds the starting size and
    // the text has to grow.
    std::string piece(cReplyText::kInitial + 1, 'x');
    uint32_t total = 0;
    // Ends while less than one whole piece still fits; the next append then fills exactly that
    // remainder.
    while (total + piece.size() <= cReplyText::kBound) {
        ASSERT_TRUE(text.append(piece.data(), piece.size()));
        total += static_cast<uint32_t>(piece.size());
    }
    ASSERT_TRUE(text.append(piece.data(), cReplyText::kBound - total)) << "exactly the bound";
    EXPECT_EQ(cReplyText::kBound, text.received);
    // The closing zero sits at index kBound, so the storage must be at least one byte larger than
    // the bound on the content.
    EXPECT_EQ(0, text.c_str()[cReplyText::kBound]);
    EXPECT_FALSE(text.append("y", 1)) << "one byte past the bound";
    // A refused append changes neither the count nor the closing zero.
    EXPECT_EQ(cReplyText::kBound, text.received);
    EXPECT_EQ(0, text.c_str()[cReplyText::kBound]);
}

// The text keys as they must be: key, variable, field, required. Spelled out
// here on their own, so that a key wired to the wrong field or variable shows.
struct ExpectedKey {
    const char* key;
    const char* environment;
    // A pointer to member, so that one loop can read or empty the field of any key through
    // config.*field.
    std::string InstallationConfig::*field;
    bool required;
};
const ExpectedKey kExpectedTextKeys[] = {
    {"client_id", "CIRRUSVOL_CLIENT_ID", &InstallationConfig::clientId, true},
    {"client_secret", "CIRRUSVOL_CLIENT_SECRET", &InstallationConfig::clientSecret, true},
    {"api_key", "CIRRUSVOL_API_KEY", &InstallationConfig::apiKey, true},
    {"api_host", "CIRRUSVOL_API_HOST", &InstallationConfig::apiHost, true},
    {"accounts_host", "CIRRUSVOL_ACCOUNTS_HOST", &InstallationConfig::accountsHost, true},
    {"ca_file", "CIRRUSVOL_CA_FILE", &InstallationConfig::caFile, false},
    {"redirect_uri", "CIRRUSVOL_REDIRECT_URI", &InstallationConfig::redirectUri, false},
};

TEST(Configuration, EachKeyFillsItsOwnFieldFromTheFileOrItsVariable) {
    // Variables set in the shell that runs the tests must not leak into what is compared here.
    for (const ExpectedKey& k : kExpectedTextKeys) unsetenv(k.environment);
    TempDir dir;
    {
        // The block closes the stream, and so writes the file out, before it is loaded.
        std::ofstream out(dir / "c.conf");
        // Comments, blank lines and the spaces around keys and values must be dropped: "  api_key
        // =  file-api_key " has to give "file-api_key".
        out << "# a comment\n\n";
        for (const ExpectedKey& k : kExpectedTextKeys)
            out << "  " << k.key << " =  file-" << k.key << " \n";
        // Empty items fall out of the list: four commas' worth of text leaves the two names.
        out << "export_preferences = odt, , pdf ,\n";
        out << "poll_interval = 2.5\n";
    }
    InstallationConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigFile(dir / "c.conf", config, error)) << error;
    for (const ExpectedKey& k : kExpectedTextKeys)
        EXPECT_EQ(std::string("file-") + k.key, config.*k.field) << k.key;
    EXPECT_EQ((std::vector<std::string>{"odt", "pdf"}), config.exportPreferences);
    EXPECT_EQ(2.5, config.pollInterval);
    EXPECT_EQ(60, InstallationConfig().pollInterval) << "the default";
    // Null means that no required key is empty.
    EXPECT_EQ(nullptr, MissingConfigKey(config));

    // One variable at a time, on a fresh copy of the loaded configuration: the variable must win
    // over the file for its own key and leave the other six alone.
    for (const ExpectedKey& set : kExpectedTextKeys) {
        SCOPED_TRACE(set.environment);
        setenv(set.environment, "from-environment", 1);
        InstallationConfig c = config;
        ApplyEnvironment(c);
        // Unset straight after use, so the next pass again sees a single variable.
        unsetenv(set.environment);
        for (const ExpectedKey& k : kExpectedTextKeys)
            EXPECT_EQ(&k == &set ? "from-environment" : std::string("file-") + k.key, c.*k.field);

        c = config;
        // With one key emptied and the rest filled, the key reported can be no other; for ca_file
        // and redirect_uri, which are not required, nothing may be reported.
        c.*set.field = "";
        const ConfigKey* missing = MissingConfigKey(c);
        if (set.required) {
            ASSERT_NE(nullptr, missing);
            EXPECT_STREQ(set.key, missing->key);
        } else {
            EXPECT_EQ(nullptr, missing);
        }
    }
}

TEST(Configuration, NumbersTakeTheirValueAndKeepTheirDefaultOtherwise) {
    TempDir dir;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // complete before the load.
    std::ofstream(dir / "c.conf") << "retry_tries = 3\nstall_timeout = 0.5\npage_size = 250\n";
    InstallationConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfigFile(dir / "c.conf", config, error)) << error;
    EXPECT_EQ(3, config.retryTries);
    EXPECT_EQ(0.5, config.stallTimeout);
    EXPECT_EQ(250, config.pageSize);
    EXPECT_EQ(120, config.retrySeconds);
    EXPECT_EQ(30, config.connectTimeout);
    EXPECT_EQ(1, config.readAheadMinMiB);
    EXPECT_EQ(64, config.readAheadMaxMiB);
    // The values must also reach the HTTP layer's own settings, the ones read from the file (3,
    // 0.5) as well as the defaults (120, 30).
    HttpSettings http = HttpSettingsFor(config);
    EXPECT_EQ(3, http.retry.tries);
    EXPECT_EQ(120, http.retry.budgetSeconds);
    EXPECT_EQ(0.5, http.limits.stallSeconds);
    EXPECT_EQ(30, http.limits.connectSeconds);
}

TEST(Configuration, BadLinesNameTheirPlace) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"client_id = a\nclient_id\n", "c.conf:2: expected key = value"},
        {"\n# x\nbogus = 1\n",
         "c.conf:3: unknown key 'bogus' (known: client_id, client_secret, api_key, api_host, "
         "accounts_host, ca_file, redirect_uri, export_preferences, retry_tries, retry_seconds, "
         "connect_timeout, stall_timeout, page_size, read_ahead_min, read_ahead_max, "
         "poll_interval, cache_dir, cache_max_size, cache_max_age, write_back, write_back_delay, "
         "transfers, unmount_wait, resumable_threshold, upload_chunk_size, export_max_size, "
         "conflicts, export_formats, root, shared_folders)"},
        {"retry_tries = 2.5\n",
         "c.conf:1: retry_tries wants a whole number from 1 to 100, not '2.5'"},
        {"stall_timeout = soon\n",
         "c.conf:1: stall_timeout wants a number from 0.1 to 3600, not 'soon'"},
        {"page_size = 1001\n",
         "c.conf:1: page_size wants a whole number from 1 to 1000, not '1001'"},
        {"retry_seconds =\n", "c.conf:1: retry_seconds wants a number from 0 to 86400, not ''"},
        {"poll_interval = soon\n", "c.conf:1: poll_interval wants a number from 0 to 86400, not "
                                   "'soon'"},
        {"poll_interval = -1\n", "c.conf:1: poll_interval wants a number from 0 to 86400, not "
                                 "'-1'"},
        {"export_formats = document=odt, sheet=csv\n",
         "c.conf:1: export_formats: 'sheet=csv' is not KIND=FORMAT (kinds: document, spreadsheet, "
         "presentation, drawing, other)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::ofstream(dir / "c.conf") << c.text;
        InstallationConfig config;
        std::string error;
        EXPECT_FALSE(LoadConfigFile(dir / "c.conf", config, error));
        // TempDir's slash operator puts the folder before the text, giving the full path that the
        // message starts with.
        EXPECT_EQ(dir / c.error, error);
    }
    InstallationConfig config;
    std::string error;
    // A file that cannot be opened has no line to name, so this message carries the path alone.
    EXPECT_FALSE(LoadConfigFile(dir / "none.conf", config, error));
    EXPECT_EQ("cannot read configuration file " + (dir / "none.conf"), error);
}

TEST(Configuration, UploadSizesAreSizesAndChunksMultiplesOf256KiB) {
    // Units are powers of 1024: 256K is 262144. A space, a sign, a unit without a number and an
    // unlisted unit are refused, and so are numbers too large for 64 bits, whether before or after
    // the unit is applied.
    struct Size {
        const char* text;
        bool ok;
        int64_t bytes;
    } sizes[] = {{"100", true, 100},
                 {"256K", true, 262144},
                 {"8M", true, 8388608},
                 {"3GiB", true, 3221225472LL},
                 {"", false, 0},
                 {"8 M", false, 0},
                 {"-1", false, 0},
                 {"1T", false, 0},
                 {"M", false, 0},
                 {"99999999999999999999", false, 0},
                 {"9999999999999G", false, 0}};
    for (const Size& c : sizes) {
        // A marker that no size can equal, to show that a failed parse leaves the output
        // untouched.
        int64_t bytes = -7;
        EXPECT_EQ(c.ok, ParseByteSize(c.text, bytes)) << c.text;
        EXPECT_EQ(c.ok ? c.bytes : -7, bytes) << c.text;
    }
    // The two settings are judged apart: the one at fault keeps its default (8 MiB threshold, 64
    // MiB chunks) while the other is still taken, so "lots" with 256K gives 8388608 and 262144. A
    // chunk of 0 is refused although it divides evenly.
    struct Settings {
        const char* threshold;
        const char* chunk;
        const char* error; // "" when accepted
        int64_t thresholdBytes, chunkBytes;
    } settings[] = {
        {"", "", "", 8388608, 67108864},
        {"1M", "512K", "", 1048576, 524288},
        {"1M", "100K", "upload_chunk_size is not a multiple of 256K: 100K", 1048576, 67108864},
        {"1M", "0", "upload_chunk_size is not a multiple of 256K: 0", 1048576, 67108864},
        {"lots", "256K", "resumable_threshold is not a size: lots", 8388608, 262144},
    };
    for (const Settings& c : settings) {
        InstallationConfig config;
        config.resumableThreshold = c.threshold;
        config.uploadChunkSize = c.chunk;
        UploadSettings out;
        std::string error;
        // An empty expected message stands for success.
        EXPECT_EQ(*c.error == 0, ReadUploadSettings(config, out, error)) << c.chunk;
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.thresholdBytes, out.resumableThreshold);
        EXPECT_EQ(c.chunkBytes, out.chunkSize);
    }
}

TEST(Configuration, TheReadmeTableShowsEveryKeyAsTheProgramKnowsIt) {
    std::ifstream in(std::string(CIRRUSVOL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in);
    // The rows under "| Key | Variable | Required | Meaning |", each
    // | `key` | `VARIABLE` or - | yes or no | help |
    std::vector<std::string> readme, program;
    // Set at the heading row; the first row after it that does not begin with a bar ends the
    // table, so other tables in the README are not read.
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(' ');
        std::string row = start == std::string::npos ? "" : line.substr(start);
        if (row == "| Key | Variable | Required | Meaning |")
            inTable = true;
        else if (inTable && row.rfind("|", 0) != 0)
            break;
        else if (inTable && row.rfind("|---", 0) != 0)
            readme.push_back(row);
    }
    for (const ConfigKey& k : kConfigKeys)
        program.push_back("| `" + std::string(k.key) + "` | " +
                          (k.environment ? "`" + std::string(k.environment) + "`" : "-") + " | " +
                          (k.required ? "yes" : "no") + " | " + k.help + " |");
    // Compares order and help text too: a key added, moved or reworded in kConfigKeys needs the
    // same change in the README.
    EXPECT_EQ(program, readme);
}

// One line at each quarter a transfer of 8 MiB and more reaches, whatever the
// steps it takes; none for a smaller one.
TEST(TransferProgress, OneLineAtEachQuarterReached) {
    const int64_t MiB = 1024 * 1024;
    // The steps are totals reached so far, not amounts added. A step that passes several quarters
    // reports the highest: 64 of 100 MiB gives 50% and no 25% line. Reaching 8 MiB twice gives one
    // 100% line, and 20 of 12 MiB still shows as 100%.
    struct Case {
        int64_t total;
        std::vector<int64_t> steps;
        std::vector<std::string> lines;
    } cases[] = {
        {8 * MiB,
         {MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 6 * MiB, 7 * MiB, 8 * MiB, 8 * MiB},
         {"upload of 'x': 25% of 8.0 MiB", "upload of 'x': 50% of 8.0 MiB",
          "upload of 'x': 75% of 8.0 MiB", "upload of 'x': 100% of 8.0 MiB"}},
        {8 * MiB - 1, {MiB, 4 * MiB, 8 * MiB - 1}, {}},
        {100 * MiB,
         {64 * MiB, 100 * MiB},
         {"upload of 'x': 50% of 100.0 MiB", "upload of 'x': 100% of 100.0 MiB"}},
        {12 * MiB,
         {0, 4 * MiB, 4 * MiB, 8 * MiB, 20 * MiB},
         {"upload of 'x': 25% of 12.0 MiB", "upload of 'x': 50% of 12.0 MiB",
          "upload of 'x': 100% of 12.0 MiB"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        TransferProgress progress(TransferDirection::Upload, "x", c.total,
                                  [&](const std::string& l) { lines.push_back(l); });
        for (int64_t step : c.steps) progress.reached(step);
        EXPECT_EQ(c.lines, lines) << c.total;
    }
}

// A transfer a file operation waits for says so once, at the first report
// after two seconds (a tick counts when no byte moved), whatever its size, and
// says when it ended; one nobody waits for, or one that ended in time, says
// nothing of it.
TEST(TransferProgress, AWaitedTransferIsToldOnceAfterTwoSecondsAndAtItsEnd) {
    const int64_t MiB = 1024 * 1024;
    // A moment on the made-up clock, in seconds, and the bytes reached by then.
    struct Step {
        double at;
        int64_t done; // -1: a tick
    };
    // In the first case 1.9 s is too early, the tick at 2.0 s tells of the 25% reached before it,
    // and later steps do not repeat the line. In the third all bytes are in at 1.5 s, so the tick
    // at 4 s stays silent. The last is large enough for the quarter lines, which mix with the
    // waiting lines in order of time.
    struct Case {
        int64_t total;
        bool waited;
        std::vector<Step> steps;
        double endAt;
        std::vector<std::string> lines;
    } cases[] = {
        {MiB,
         true,
         {{1.9, MiB / 4}, {2.0, -1}, {3, MiB / 2}, {4, -1}},
         4.5,
         {"a file operation waits for the download of 'x' (25% of 1.0 MiB after 2 s)",
          "a file operation waited 4.5 s for the download of 'x' (50% of 1.0 MiB)"}},
        {MiB, false, {{1, 0}, {5, -1}}, 6, {}},
        {MiB, true, {{1, MiB / 2}, {1.5, MiB}, {4, -1}}, 4, {}},
        {8 * MiB,
         true,
         {{0.5, 2 * MiB}, {2.5, -1}, {3, 4 * MiB}, {10, 8 * MiB}},
         10,
         {"download of 'x': 25% of 8.0 MiB",
          "a file operation waits for the download of 'x' (25% of 8.0 MiB after 2 s)",
          "download of 'x': 50% of 8.0 MiB", "download of 'x': 100% of 8.0 MiB",
          "a file operation waited 10.0 s for the download of 'x' (100% of 8.0 MiB)"}},
    };
    for (const Case& c : cases) {
        double now = 0;
        std::vector<std::string> lines;
        {
            // The block ends this object before the lines are compared, because the closing line
            // comes when it is destroyed, at the time endAt.
            TransferProgress progress(
                TransferDirection::Download, "x", c.total,
                [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
            // Called while the clock is still at 0, so the wait is as long as the transfer itself.
            if (c.waited) progress.waitedFor();
            for (const Step& step : c.steps) {
                now = step.at;
                if (step.done < 0)
                    progress.tick();
                else
                    progress.reached(step.done);
            }
            now = c.endAt;
        }
        EXPECT_EQ(c.lines, lines) << c.total << (c.waited ? " waited" : "");
    }
}

// The board keeps what a view shows: running transfers in the order they
// began with their rate over the last seconds (0 once they stall), then each
// ended one once with its average rate; nothing while no view is active.
TEST(TransferBoard, RunningThenEndedOnceWithTheirRates) {
    double now = 0;
    TransferBoard board([&] { return now; });
    // A transfer begun while no view is active gets the id 0 and does not turn up in the later
    // snapshots.
    EXPECT_EQ(0u, board.begin(TransferDirection::Upload, "early", 100));
    board.setActive(true);
    uint64_t a = board.begin(TransferDirection::Upload, "a", 100);
    uint64_t b = board.begin(TransferDirection::Download, "b", 50);
    // The expected rates agree with measuring from the last reading at least three seconds old. At
    // 4 s that is the one at 1 s, at 5 s the one at 2 s, and at 10 s the one at 4 s, since when
    // nothing has moved. For b it is its start at 0 s.
    struct Step {
        double at;
        uint64_t id;
        int64_t done;
    } steps[] = {{1, a, 10}, {2, a, 40}, {3.9, a, 60}, {4, a, 70}, {4, b, 5}};
    for (const Step& step : steps) {
        now = step.at;
        board.moved(step.id, step.done);
    }
    auto shown = board.snapshot();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("a", shown[0].name);
    EXPECT_EQ(TransferDirection::Upload, shown[0].direction);
    EXPECT_EQ(70, shown[0].done);
    EXPECT_DOUBLE_EQ(20, shown[0].rate); // (70 - 10) bytes from 1 s to 4 s
    EXPECT_EQ("b", shown[1].name);
    EXPECT_DOUBLE_EQ(1.25, shown[1].rate); // 5 bytes in its 4 s
    now = 5;
    EXPECT_DOUBLE_EQ(10, board.snapshot()[0].rate); // (70 - 40) bytes from 2 s to 5 s
    now = 10;
    EXPECT_DOUBLE_EQ(0, board.snapshot()[0].rate); // stalled since 4 s
    board.ended(a);
    // An ended transfer moves behind the running ones, although a began before b.
    shown = board.snapshot();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("b", shown[0].name);
    EXPECT_FALSE(shown[0].ended);
    EXPECT_EQ("a", shown[1].name);
    EXPECT_TRUE(shown[1].ended);
    EXPECT_DOUBLE_EQ(7, shown[1].rate); // 70 bytes in 10 s
    // Taking a snapshot changes the board: the one before has shown a as ended, so a is now gone.
    shown = board.snapshot();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("b", shown[0].name);
    // Switching the view off clears the board even of b, which was still running.
    board.setActive(false);
    EXPECT_TRUE(board.snapshot().empty());
}

// A transfer stands on the board from its start to its end, with its bytes.
TEST(TransferBoard, ATransferStandsOnTheBoardWhileItRuns) {
    TransferBoard board;
    board.setActive(true);
    {
        // The progress object enters itself on the board when made and marks its transfer ended
        // when destroyed; the caller does neither.
        TransferProgress progress(
            TransferDirection::Download, "big.raw", 1000, [](const std::string&) {}, nullptr,
            &board);
        progress.reached(300);
        auto shown = board.snapshot();
        ASSERT_EQ(1u, shown.size());
        EXPECT_EQ("big.raw", shown[0].name);
        EXPECT_EQ(TransferDirection::Download, shown[0].direction);
        EXPECT_EQ(300, shown[0].done);
        EXPECT_EQ(1000, shown[0].total);
        EXPECT_FALSE(shown[0].ended);
    }
    // Taken after the block, so the transfer is over; it is shown this once, and the snapshot
    // after it is empty.
    auto shown = board.snapshot();
    ASSERT_EQ(1u, shown.size());
    EXPECT_TRUE(shown[0].ended);
    EXPECT_TRUE(board.snapshot().empty());
}

} // namespace
