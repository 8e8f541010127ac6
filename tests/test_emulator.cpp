// The emulator's own behaviour where a mistake would mislead the handler's
// tests: layouts and member order, paging, query filtering, ranges, sign-in
// codes and expiry, scripted faults, the request log and the settings it writes.
#include "emulator.h"
#include "support/http_client.h"
#include "support/request_log.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace {

class Emu : public ::testing::Test {
  protected:
    void start(emu::EmulatorOptions options = {}) {
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(error)) << error;
        base = emulator->baseUrl();
        token = emulator->issueAccessToken();
    }
    HttpReply get(const std::string& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> headers = {"Authorization: Bearer " + token};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return httpRequest("GET", base + path, headers, nullptr, emulator->caFile());
    }
    HttpReply send(const std::string& method, const std::string& path, const std::string& body) {
        return httpRequest(method, base + path,
                           {"Authorization: Bearer " + token, "Content-Type: application/json"},
                           &body, emulator->caFile());
    }
    HttpReply form(const std::string& path, const std::string& body) {
        return httpRequest("POST", base + path, {}, &body, emulator->caFile());
    }
    std::string list(const std::string& parent, int max, const std::string& pageToken = "") {
        return "/drive/v2/files?maxResults=" + std::to_string(max) +
               (pageToken.empty() ? "" : "&pageToken=" + urlEscape(pageToken)) +
               "&q=trashed%3Dfalse+and+%27" + parent +
               "%27+in+parents&key=" + emulator->options().apiKey;
    }
    // method to url (absolute, or a path on the emulator) with the token.
    HttpReply call(const std::string& method, const std::string& url,
                   std::vector<std::string> headers = {}, const std::string& body = "") {
        headers.push_back("Authorization: Bearer " + token);
        std::string full = url.rfind("http", 0) == 0 ? url : base + url;
        return httpRequest(method, full, headers, &body, emulator->caFile());
    }
    // Opens a resumable session at path; returns the session address.
    std::string openSession(const std::string& method, const std::string& path,
                            const std::string& metadata, std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json; charset=UTF-8");
        HttpReply r = call(method, path, headers, metadata);
        EXPECT_EQ(200, r.status) << r.body;
        return r.headers["location"];
    }
    // One PUT to a session address; contentRange empty: no Content-Range.
    HttpReply chunk(const std::string& session, const std::string& contentRange,
                    const std::string& bytes) {
        std::vector<std::string> headers = {"Content-Type: application/octet-stream"};
        if (!contentRange.empty()) headers.push_back("Content-Range: " + contentRange);
        return call("PUT", session, headers, bytes);
    }
    std::string idOf(const std::string& title) {
        for (const auto& f : emulator->state().summary())
            if (f.title == title) return f.id;
        return "";
    }
    std::unique_ptr<emu::Emulator> emulator;
    std::string base, token;
};

// Distinct bytes, so that a chunk stored twice or out of place shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

constexpr size_t kChunk = 262144;

TEST_F(Emu, FileResourcesHaveTheServiceLayoutAndMemberOrder) {
    start();
    HttpReply r = get(list("root", 100));
    ASSERT_EQ(200, r.status);
    EXPECT_EQ(0u, r.body.find("{\n \"kind\": \"drive#fileList\",\n \"etag\": "));
    EXPECT_NE(std::string::npos, r.body.find("\n   \"kind\": \"drive#file\",\n   \"id\": \""));
    EXPECT_NE(
        std::string::npos,
        r.body.find("\"title\": \"\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.txt\""))
        << "raw UTF-8";
    EXPECT_EQ(std::string::npos, r.body.find("\\u"));
    EXPECT_EQ(std::string::npos, r.body.find("null"));
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> storedOrder = {"kind",
                                            "id",
                                            "etag",
                                            "selfLink",
                                            "webContentLink",
                                            "alternateLink",
                                            "embedLink",
                                            "iconLink",
                                            "thumbnailLink",
                                            "title",
                                            "mimeType",
                                            "labels",
                                            "createdDate",
                                            "modifiedDate",
                                            "modifiedByMeDate",
                                            "lastViewedByMeDate",
                                            "markedViewedByMeDate",
                                            "version",
                                            "parents",
                                            "downloadUrl",
                                            "userPermission",
                                            "originalFilename",
                                            "fileExtension",
                                            "md5Checksum",
                                            "fileSize",
                                            "quotaBytesUsed",
                                            "ownerNames",
                                            "owners",
                                            "lastModifyingUserName",
                                            "lastModifyingUser",
                                            "editable",
                                            "copyable",
                                            "writersCanShare",
                                            "shared",
                                            "explicitlyTrashed",
                                            "appDataContents",
                                            "headRevisionId",
                                            "spaces"};
    bool sawStored = false, sawDocument = false;
    for (const auto& item : j["items"]) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : item.items()) keys.push_back(k);
        if (item.contains("downloadUrl")) {
            sawStored = true;
            EXPECT_EQ(storedOrder, keys);
            EXPECT_TRUE(item["fileSize"].is_string());
            EXPECT_FALSE(item.contains("exportLinks"));
            EXPECT_GT(r.body.size(), 0u);
        }
        if (item.contains("exportLinks")) {
            sawDocument = true;
            EXPECT_FALSE(item.contains("fileSize"));
            EXPECT_FALSE(item.contains("downloadUrl"));
        }
        EXPECT_EQ(24u, item["modifiedDate"].get<std::string>().size())
            << "dates carry milliseconds";
        EXPECT_TRUE(item["version"].is_string());
        EXPECT_TRUE(item["parents"][0]["isRoot"].get<bool>());
    }
    EXPECT_TRUE(sawStored);
    EXPECT_TRUE(sawDocument);
    EXPECT_EQ(std::string::npos, r.body.find("\\u0026")) << "'&' in URLs stays as it is";
}

TEST_F(Emu, PagesFollowTokensAndQueriesFilter) {
    start();
    std::string forty;
    for (const auto& f : emulator->state().summary())
        if (f.title == "Forty") forty = f.id;
    std::vector<std::string> titles;
    std::string pageToken;
    int pages = 0;
    do {
        HttpReply r = get(list(forty, 16, pageToken));
        ASSERT_EQ(200, r.status) << r.body;
        auto j = nlohmann::json::parse(r.body);
        for (const auto& item : j["items"]) titles.push_back(item["title"]);
        pageToken = j.value("nextPageToken", "");
        pages++;
    } while (!pageToken.empty());
    EXPECT_EQ(3, pages);
    ASSERT_EQ(40u, titles.size());
    EXPECT_EQ("entry-01.txt", titles[0]);
    EXPECT_EQ("entry-40.txt", titles[39]);
    // Trashed entries drop out of trashed=false listings.
    std::string id = emulator->state().list(forty, false)[0].id;
    ASSERT_EQ(200,
              send("PATCH", "/drive/v2/files/" + id, "{\"labels\": {\"trashed\": true}}").status);
    auto j = nlohmann::json::parse(get(list(forty, 1000)).body);
    EXPECT_EQ(39u, j["items"].size());
    EXPECT_FALSE(j.contains("nextPageToken"));
    EXPECT_EQ(400, get("/drive/v2/files?q=bogus+query").status);
    EXPECT_EQ(400, get(list(forty, 16, "not-a-token")).status);
}

TEST_F(Emu, RangesAnswerAsTheContentHostDoes) {
    start();
    std::string body = "0123456789";
    std::string id = emulator->state().add("ten.bin", "application/octet-stream", "", body);
    std::string empty = emulator->state().add("empty.bin", "application/octet-stream", "", "");
    std::string url = "/docs/securesc/" + id;
    struct Case {
        std::string range;
        long status;
        std::string body, contentRange;
    } cases[] = {{"", 200, body, ""},
                 {"bytes=2-4", 206, "234", "bytes 2-4/10"},
                 {"bytes=8-20", 206, "89", "bytes 8-9/10"},
                 {"bytes=10-12", 416, "", "bytes */10"},
                 {"bytes=7-", 206, "789", "bytes 7-9/10"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        HttpReply r = c.range.empty() ? get(url) : get(url, {"Range: " + c.range});
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.body, r.body);
        EXPECT_EQ(c.contentRange, r.headers["content-range"]);
    }
    HttpReply r = get("/docs/securesc/" + empty, {"Range: bytes=0-0"});
    EXPECT_EQ(416, r.status);
    EXPECT_EQ("bytes */0", r.headers["content-range"]);
    token = "not-a-token";
    EXPECT_EQ(401, get(url).status);
}

TEST_F(Emu, ExportLinksAnswerEachFormat) {
    start();
    auto j = nlohmann::json::parse(get("/drive/v2/files?maxResults=1000&q=trashed%3Dfalse").body);
    std::map<std::string, size_t> counts;
    for (const auto& item : j["items"]) {
        if (!item.contains("exportLinks")) continue;
        counts[item["title"]] = item["exportLinks"].size();
        for (const auto& [mime, link] : item["exportLinks"].items()) {
            std::string path = link.get<std::string>().substr(base.size());
            HttpReply r = get(path);
            EXPECT_EQ(200, r.status) << path;
            EXPECT_FALSE(r.body.empty());
            EXPECT_EQ(mime, r.headers["content-type"].substr(0, mime.size()));
        }
    }
    EXPECT_EQ(6u, counts["Project plan"]); // docx, odt, pdf, txt, html, rtf
    EXPECT_EQ(4u, counts["Budget"]);       // xlsx, ods, csv, pdf
    EXPECT_EQ(1u, counts["Memo"]);
}

TEST_F(Emu, CreateRenameTrashAndUpload) {
    start();
    HttpReply created =
        send("POST", "/drive/v2/files?key=" + emulator->options().apiKey,
             "{\n \"title\": \"new \\\"one\\\"\",\n \"parents\": [{\"id\":\"root\"}]\n}");
    ASSERT_EQ(200, created.status);
    auto file = nlohmann::json::parse(created.body);
    std::string id = file["id"];
    EXPECT_EQ("new \"one\"", file["title"]);
    EXPECT_EQ("0", file["fileSize"]);
    std::string content(100000, 'q');
    HttpReply up = httpRequest(
        "PUT", base + "/upload/drive/v2/files/" + id + "?uploadType=media",
        {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"}, &content);
    ASSERT_EQ(200, up.status);
    EXPECT_EQ("100000", nlohmann::json::parse(up.body)["fileSize"]);
    HttpReply renamed = send("PATCH", "/drive/v2/files/" + id, "{\"title\": \"renamed\"}");
    EXPECT_EQ("renamed", nlohmann::json::parse(renamed.body)["title"]);
    HttpReply missing = send("PATCH", "/drive/v2/files/nope", "{\"title\": \"x\"}");
    EXPECT_EQ(404, missing.status);
    EXPECT_NE(std::string::npos, missing.body.find("\"reason\": \"notFound\""));
    EXPECT_NE(std::string::npos, missing.body.find("File not found: nope."));
    HttpReply about = get("/drive/v2/about");
    auto a = nlohmann::json::parse(about.body);
    EXPECT_EQ(std::to_string(emulator->state().bytesUsed()), a["quotaBytesUsed"]);
    EXPECT_LT(about.body.find("emailAddress"), about.body.find("quotaBytesTotal"));
}

TEST_F(Emu, SignInCodesWorkOnceAndTokensExpire) {
    emu::EmulatorOptions options;
    options.tokenLifetime = 1;
    options.tls = true;
    start(options);
    std::string code = emulator->issueCode();
    const auto& o = emulator->options();
    std::string body =
        "code=" + urlEscape(code) +
        "&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&client_id=" + urlEscape(o.clientId) +
        "&scope=x&client_secret=" + urlEscape(o.clientSecret) + "&grant_type=authorization_code";
    HttpReply first = form("/o/oauth2/token", body);
    ASSERT_EQ(200, first.status) << first.body;
    EXPECT_EQ(0u, first.body.find("{\n  \"access_token\" : \""));
    auto tokens = nlohmann::ordered_json::parse(first.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tokens.items()) keys.push_back(k);
    EXPECT_EQ(
        (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token"}),
        keys);
    HttpReply again = form("/o/oauth2/token", body);
    EXPECT_EQ(400, again.status);
    EXPECT_EQ("{\n  \"error\" : \"invalid_grant\"\n}", again.body);

    std::string access = tokens["access_token"];
    HttpReply info = form("/oauth2/v1/tokeninfo", "access_token=" + urlEscape(access));
    EXPECT_EQ(200, info.status);
    EXPECT_TRUE(nlohmann::json::parse(info.body)["expires_in"].is_number());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    HttpReply expired = form("/oauth2/v1/tokeninfo", "access_token=" + urlEscape(access));
    EXPECT_EQ(400, expired.status);
    EXPECT_NE(std::string::npos, expired.body.find("invalid_token"));
    token = access;
    HttpReply api = get("/drive/v2/about");
    EXPECT_EQ(401, api.status);
    EXPECT_NE(std::string::npos, api.body.find("\"reason\": \"authError\""));
    HttpReply refreshed = form("/o/oauth2/token", "client_secret=" + urlEscape(o.clientSecret) +
                                                      "&grant_type=refresh_token&refresh_token=" +
                                                      urlEscape(tokens["refresh_token"]) +
                                                      "&client_id=" + urlEscape(o.clientId));
    EXPECT_EQ(200, refreshed.status);
    EXPECT_EQ(std::string::npos, refreshed.body.find("refresh_token"));
}

TEST_F(Emu, ScriptedFaults) {
    start();
    std::string id =
        emulator->state().add("f.bin", "application/octet-stream", "", std::string(5000, 'x'));
    emu::Fault status;
    status.pattern = "/drive/v2/about";
    status.nth = 2;
    status.status = 403;
    status.reason = "userRateLimitExceeded";
    status.retryAfter = 7;
    emulator->addFault(status);
    EXPECT_EQ(200, get("/drive/v2/about").status);
    HttpReply limited = get("/drive/v2/about");
    EXPECT_EQ(403, limited.status);
    EXPECT_EQ("7", limited.headers["retry-after"]);
    EXPECT_NE(std::string::npos, limited.body.find("userRateLimitExceeded"));
    EXPECT_EQ(200, get("/drive/v2/about").status);
    // The request a fault answered is logged once, as any other.
    EXPECT_EQ((std::vector<std::string>{"GET /drive/v2/about", "GET /drive/v2/about",
                                        "GET /drive/v2/about"}),
              requestLines(*emulator));
    std::vector<int> statuses;
    for (const auto& r : emulator->requests()) statuses.push_back(r.status);
    EXPECT_EQ((std::vector<int>{200, 403, 200}), statuses);

    emu::Fault cut;
    cut.pattern = "/docs/securesc/*";
    cut.kind = emu::Fault::Truncate;
    cut.cutAfter = 100;
    emulator->addFault(cut);
    HttpReply partial = get("/docs/securesc/" + id);
    EXPECT_NE(CURLE_OK, partial.code);
    EXPECT_EQ(100u, partial.body.size());
    emu::Fault drop = cut;
    drop.kind = emu::Fault::Drop;
    drop.seen = 0;
    emulator->clearFaults();
    emulator->addFault(drop);
    EXPECT_NE(CURLE_OK, get("/docs/securesc/" + id).code);

    auto log = emulator->requests();
    ASSERT_FALSE(log.empty());
    for (const auto& r : log)
        for (const auto& [k, v] : r.headers)
            if (k == "Authorization") {
                EXPECT_EQ("Bearer ***", v);
            }
}

TEST_F(Emu, ResumableUploadOfANewFileInChunks) {
    start();
    std::string folder = idOf("Photos");
    std::string content = pattern(2 * kChunk + 100);
    std::string session =
        openSession("POST", "/upload/drive/v2/files?uploadType=resumable",
                    "{\"title\": \"up.bin\", \"parents\": [{\"id\": \"" + folder +
                        "\"}], \"modifiedDate\": \"2019-05-06T07:08:09.5+02:00\"}",
                    {"X-Upload-Content-Type: image/png",
                     "X-Upload-Content-Length: " + std::to_string(content.size())});
    ASSERT_EQ(0u, session.find(base + "/upload/drive/v2/files?uploadType=resumable&upload_id="));
    std::string total = "/" + std::to_string(content.size());
    struct Step {
        std::string range;
        size_t from, length;
        long status;
        std::string held; // the Range answered
    } steps[] = {
        {"bytes */" + total.substr(1), 0, 0, 308, ""}, // nothing held: no Range
        {"bytes 0-262143" + total, 0, kChunk, 308, "bytes=0-262143"},
        {"bytes */" + total.substr(1), 0, 0, 308, "bytes=0-262143"},
        {"bytes 0-262143" + total, 0, kChunk, 308, "bytes=0-262143"}, // sent again: kept once
        {"bytes 262144-524287" + total, kChunk, kChunk, 308, "bytes=0-524287"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.range);
        HttpReply r = chunk(session, step.range, content.substr(step.from, step.length));
        EXPECT_EQ(step.status, r.status) << r.body;
        EXPECT_EQ(step.held, r.headers["range"]);
    }
    EXPECT_EQ("", idOf("up.bin")) << "nothing stored before the last byte";
    HttpReply last = chunk(session, "bytes 524288-524387" + total, content.substr(2 * kChunk));
    ASSERT_EQ(200, last.status) << last.body;
    auto file = nlohmann::json::parse(last.body);
    EXPECT_EQ("up.bin", file["title"]);
    EXPECT_EQ("image/png", file["mimeType"]);
    EXPECT_EQ(folder, file["parents"][0]["id"]);
    EXPECT_EQ("2019-05-06T05:08:09.500Z", file["modifiedDate"]);
    EXPECT_EQ(std::to_string(content.size()), file["fileSize"]);
    auto stored = emulator->state().get(file["id"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(content, stored->content());
    // A lost answer to the last chunk: asking again gives the same file.
    HttpReply again = chunk(session, "bytes */" + total.substr(1), "");
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(file["id"], nlohmann::json::parse(again.body)["id"]);
    size_t copies = 0;
    for (const auto& f : emulator->state().summary()) copies += f.title == "up.bin";
    EXPECT_EQ(1u, copies);
}

// Each chunk breaks one rule of the service on a fresh session: 400, and the
// session holds nothing of it.
TEST_F(Emu, ResumableChunksBreakingTheRulesAreRefused) {
    start();
    struct Case {
        const char* what;
        std::string declared; // X-Upload-Content-Length, or none
        std::string range;
        size_t bytes;
    } cases[] = {
        {"a chunk not the last and no multiple of 256 KiB", "1000000", "bytes 0-99/1000000", 100},
        {"unknown total, no multiple", "", "bytes 0-99/*", 100},
        {"a chunk past what is held", "1000000", "bytes 262144-524287/1000000", kChunk},
        {"body shorter than its range", "1000", "bytes 0-999/1000", 999},
        {"a total other than the declared one", "1000", "bytes 0-999/2000", 1000},
        {"a chunk past the end", "", "bytes 0-262143/1000", kChunk},
        {"an equals sign", "1000", "bytes=0-999/1000", 1000},
        {"an end before the start", "1000", "bytes 9-0/1000", 0},
        {"data with a status query", "1000", "bytes */1000", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        if (!c.declared.empty()) headers.push_back("X-Upload-Content-Length: " + c.declared);
        std::string session = openSession("POST", "/upload/drive/v2/files?uploadType=resumable",
                                          "{\"title\": \"refused.bin\"}", headers);
        HttpReply r = chunk(session, c.range, pattern(c.bytes));
        EXPECT_EQ(400, r.status);
        EXPECT_NE(std::string::npos, r.body.find("\"reason\": \"invalid\"")) << r.body;
        HttpReply status = chunk(session, "bytes */*", "");
        EXPECT_EQ(308, status.status);
        EXPECT_EQ(0u, status.headers.count("range"));
    }
    EXPECT_EQ("", idOf("refused.bin"));
    EXPECT_EQ(400, call("POST", "/upload/drive/v2/files?uploadType=resumable",
                        {"X-Upload-Content-Length: lots"}, "{}")
                       .status);
}

TEST_F(Emu, ContentUpdatesKeepTheFileAndCountRevisions) {
    start();
    std::string id = idOf("Quarterly report.txt");
    auto before = *emulator->state().get(id);
    auto resource = [&] { return nlohmann::json::parse(get("/drive/v2/files/" + id).body); };
    std::string firstHead = resource()["headRevisionId"];
    // Media: the content of the same id, the date now.
    HttpReply media = call("PUT", "/upload/drive/v2/files/" + id + "?uploadType=media",
                           {"Content-Type: text/plain"}, "media content\n");
    ASSERT_EQ(200, media.status);
    auto afterMedia = nlohmann::json::parse(media.body);
    EXPECT_EQ(id, afterMedia["id"]);
    EXPECT_EQ(before.parent, afterMedia["parents"][0]["id"]);
    EXPECT_NE(firstHead, afterMedia["headRevisionId"]);
    EXPECT_NE(before.modifiedDate, afterMedia["modifiedDate"]);
    // Resumable, keeping the date it names.
    std::string content = pattern(kChunk + 5);
    std::string session = openSession(
        "PUT", "/upload/drive/v2/files/" + id + "?uploadType=resumable&setModifiedDate=true",
        "{\"modifiedDate\": \"2001-02-03T04:05:06.789Z\"}",
        {"X-Upload-Content-Length: " + std::to_string(content.size())});
    ASSERT_EQ(0u, session.find(base + "/upload/drive/v2/files/" + id + "?"));
    EXPECT_EQ(308, chunk(session, "bytes 0-262143/262149", content.substr(0, kChunk)).status);
    HttpReply done = chunk(session, "bytes 262144-262148/262149", content.substr(kChunk));
    ASSERT_EQ(200, done.status) << done.body;
    auto updated = nlohmann::json::parse(done.body);
    EXPECT_EQ(id, updated["id"]);
    EXPECT_EQ("2001-02-03T04:05:06.789Z", updated["modifiedDate"]);
    EXPECT_EQ(before.parent, updated["parents"][0]["id"]);
    EXPECT_NE(afterMedia["headRevisionId"], updated["headRevisionId"]);
    EXPECT_EQ(content, emulator->state().get(id)->content());
    auto state = nlohmann::json::parse(httpRequest("GET", base + "/_admin/state").body);
    int revisions = 0;
    for (const auto& f : state["files"])
        if (f["id"] == id) revisions = f["revisions"];
    EXPECT_EQ(3, revisions);
    // A rename is no new revision.
    std::string head = updated["headRevisionId"];
    ASSERT_EQ(200, send("PATCH", "/drive/v2/files/" + id, "{\"title\": \"r.txt\"}").status);
    EXPECT_EQ(head, resource()["headRevisionId"]);
    // Without setModifiedDate the named date does not count.
    std::string session2 =
        openSession("PUT", "/upload/drive/v2/files/" + id + "?uploadType=resumable",
                    "{\"modifiedDate\": \"2001-02-03T04:05:06.789Z\"}");
    HttpReply whole = chunk(session2, "", "whole");
    ASSERT_EQ(200, whole.status);
    EXPECT_NE("2001-02-03T04:05:06.789Z", nlohmann::json::parse(whole.body)["modifiedDate"]);
    EXPECT_EQ(404, call("PUT", "/upload/drive/v2/files/" + idOf("Photos") + "?uploadType=resumable",
                        {}, "{}")
                       .status)
        << "a folder has no content";
}

TEST_F(Emu, MetadataChangesSetTheModifiedDateOnlyWhenAsked) {
    start();
    std::string id = idOf("Readme.txt");
    struct Case {
        std::string query, date;
        long status;
        std::string expect; // the date answered; empty: now (not the one sent)
    } cases[] = {
        {"?setModifiedDate=true", "2019-05-06T07:08:09Z", 200, "2019-05-06T07:08:09.000Z"},
        {"?setModifiedDate=true", "2019-05-06T07:08:09.123-01:30", 200, "2019-05-06T08:38:09.123Z"},
        {"", "2019-05-06T07:08:09Z", 200, ""},
        {"?setModifiedDate=false", "2019-05-06T07:08:09Z", 200, ""},
        {"?setModifiedDate=true", "yesterday", 400, ""},
        {"?setModifiedDate=true", "2019-13-06T07:08:09Z", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query + " " + c.date);
        HttpReply r = send("PATCH", "/drive/v2/files/" + id + c.query,
                           "{\"modifiedDate\": \"" + c.date + "\"}");
        EXPECT_EQ(c.status, r.status) << r.body;
        if (c.status != 200) continue;
        std::string answered = nlohmann::json::parse(r.body)["modifiedDate"];
        if (c.expect.empty())
            EXPECT_EQ(0u, answered.find(emu::DriveState::nowDate().substr(0, 10)));
        else
            EXPECT_EQ(c.expect, answered);
        EXPECT_EQ(answered, emulator->state().get(id)->modifiedDate);
    }
}

TEST_F(Emu, ResumableSessionsExpire) {
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    emu::EmulatorOptions options;
    options.uploadSessionLifetime = 60;
    options.clock = [now] { return *now; };
    start(options);
    auto open = [&] {
        return openSession("POST", "/upload/drive/v2/files?uploadType=resumable", "{}",
                           {"X-Upload-Content-Length: 524288"});
    };
    std::string session = open();
    *now += std::chrono::seconds(59);
    EXPECT_EQ(308, chunk(session, "bytes 0-262143/524288", pattern(kChunk)).status);
    *now += std::chrono::seconds(1);
    HttpReply expired = chunk(session, "bytes 262144-524287/524288", pattern(kChunk));
    EXPECT_EQ(404, expired.status);
    EXPECT_NE(std::string::npos, expired.body.find("\"reason\": \"notFound\""));
    EXPECT_EQ(404, chunk(session, "bytes */524288", "").status);
    // The test hook and the admin call end sessions at once.
    session = open();
    emulator->expireUploadSessions();
    EXPECT_EQ(404, chunk(session, "bytes */524288", "").status);
    session = open();
    EXPECT_EQ(204, httpRequest("DELETE", base + "/_admin/upload-sessions").status);
    EXPECT_EQ(404, chunk(session, "bytes */524288", "").status);
    EXPECT_EQ(404, chunk(base + "/upload/drive/v2/files?upload_id=made-up", "", "x").status);
}

// A fault on the second chunk of an update: the session's start (a PUT to the
// same path) does not count, the chunk is not kept, the upload resumes.
TEST_F(Emu, AFaultHitsTheNthChunkOfASession) {
    start();
    std::string id = idOf("big.bin");
    std::string faults = R"({"method": "PUT", "path": "/upload/drive/v2/files/*?*upload_id=*",
                             "nth": 2, "status": 503})";
    std::string error;
    ASSERT_TRUE(emulator->addFaults(faults, error)) << error;
    std::string content = pattern(3 * kChunk);
    std::string total = "/" + std::to_string(content.size());
    std::string session =
        openSession("PUT", "/upload/drive/v2/files/" + id + "?uploadType=resumable", "{}");
    EXPECT_EQ(308, chunk(session, "bytes 0-262143" + total, content.substr(0, kChunk)).status);
    EXPECT_EQ(503,
              chunk(session, "bytes 262144-524287" + total, content.substr(kChunk, kChunk)).status);
    HttpReply status = chunk(session, "bytes *" + total, "");
    EXPECT_EQ("bytes=0-262143", status.headers["range"]);
    EXPECT_EQ(308,
              chunk(session, "bytes 262144-524287" + total, content.substr(kChunk, kChunk)).status);
    EXPECT_EQ(200,
              chunk(session, "bytes 524288-786431" + total, content.substr(2 * kChunk)).status);
    EXPECT_EQ(content, emulator->state().get(id)->content());
}

TEST_F(Emu, UploadsBeyondTheQuotaAreRefusedAndStoreNothing) {
    start();
    std::string small =
        emulator->state().add("small.bin", "application/octet-stream", "", std::string(500, 's'));
    int64_t used = emulator->state().bytesUsed();
    std::string quota = "{\"quotaBytesTotal\": \"" + std::to_string(used + 1000) + "\"}";
    ASSERT_EQ(204, httpRequest("PUT", base + "/_admin/quota", {}, &quota).status);
    EXPECT_EQ(std::to_string(used + 1000),
              nlohmann::json::parse(get("/drive/v2/about").body)["quotaBytesTotal"]);
    auto resumable = [&](const std::string& declared, size_t bytes) {
        std::vector<std::string> headers;
        if (!declared.empty()) headers.push_back("X-Upload-Content-Length: " + declared);
        HttpReply start = call("POST", "/upload/drive/v2/files?uploadType=resumable", headers,
                               "{\"title\": \"over.bin\"}");
        if (start.status != 200) return start;
        return chunk(start.headers["location"], "", std::string(bytes, 'o'));
    };
    const std::string over(1001, 'o');
    struct Case {
        const char* what;
        std::function<HttpReply()> upload;
    } cases[] = {
        {"media, new file",
         [&] { return call("POST", "/upload/drive/v2/files?uploadType=media", {}, over); }},
        {"media, replacing 500 bytes with 1501",
         [&] {
             return call("PUT", "/upload/drive/v2/files/" + small + "?uploadType=media", {},
                         std::string(1501, 'o'));
         }},
        {"resumable, declared", [&] { return resumable("1001", 1001); }},
        {"resumable, undeclared", [&] { return resumable("", 1001); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpReply r = c.upload();
        EXPECT_EQ(403, r.status);
        auto error = nlohmann::json::parse(r.body)["error"];
        EXPECT_EQ("storageQuotaExceeded", error["errors"][0]["reason"]);
        EXPECT_EQ("usageLimits", error["errors"][0]["domain"]);
        EXPECT_EQ(403, error["code"]);
        EXPECT_EQ(used, emulator->state().bytesUsed());
        EXPECT_EQ(std::string(500, 's'), emulator->state().get(small)->content());
    }
    EXPECT_EQ("", idOf("over.bin"));
    // Up to the quota exactly, the old content counting as freed.
    EXPECT_EQ(200, call("PUT", "/upload/drive/v2/files/" + small + "?uploadType=media", {},
                        std::string(1500, 'o'))
                       .status);
}
} // namespace

namespace {

TEST(EmuState, KeptInAFolderAcrossRestarts) {
    char pattern[] = "/tmp/cirrusvol-state-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string id;
    {
        emu::EmulatorOptions o;
        o.seed = "empty";
        o.stateFolder = folder;
        emu::Emulator e(o);
        std::string error;
        ASSERT_TRUE(e.start(error)) << error;
        id = e.state().add("kept.txt", "text/plain", "", "kept bytes");
        e.state().update(id, std::string("renamed.txt"), std::nullopt, std::nullopt);
    }
    emu::EmulatorOptions o;
    o.stateFolder = folder; // the demo seed does not apply to a kept state
    emu::Emulator e(o);
    std::string error;
    ASSERT_TRUE(e.start(error)) << error;
    auto kept = e.state().get(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ("renamed.txt", kept->title);
    EXPECT_EQ("kept bytes", kept->content());
    EXPECT_EQ(1u, e.state().summary().size());
    std::filesystem::remove_all(folder);
}

// The settings folder holds the client secret and a one-time code: only its
// owner may read them, also where an earlier run left the files readable.
TEST(EmuClientSettings, FilesAreForTheOwnerOnly) {
    TempDir folder;
    std::ofstream(folder / "cirrusvol.conf") << "left by an earlier run\n";
    ASSERT_EQ(0, chmod((folder / "cirrusvol.conf").c_str(), 0644));
    emu::Emulator e;
    std::string error;
    ASSERT_TRUE(e.writeClientSettings(folder.path(), error)) << error;
    for (const char* name : {"cirrusvol.conf", "google_drive_client_code"}) {
        struct stat st;
        ASSERT_EQ(0, stat((folder / name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    std::ifstream conf(folder / "cirrusvol.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    EXPECT_EQ(std::string::npos, text.find("earlier run"));
    EXPECT_NE(std::string::npos, text.find("client_secret = " + e.options().clientSecret + "\n"));
}

} // namespace
