// The emulator's own behaviour where a mistake would mislead the handler's
// tests: layouts and member order, paging, query filtering, ranges, sign-in
// codes and expiry, scripted faults, the request log and the settings it writes.
#include "emulator.h"
#include "support/http_client.h"
#include "support/request_log.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    std::unique_ptr<emu::Emulator> emulator;
    std::string base, token;
};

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
                 {"bytes=7-", 206, "789", "bytes 7-9/10"},
                 {"bytes=-3", 206, "789", "bytes 7-9/10"},
                 {"bytes=-20", 206, body, "bytes 0-9/10"},
                 {"bytes=-0", 416, "", "bytes */10"},
                 {"bytes=0-1,4-5", 200, body, ""}};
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

// The original out-of-band flow: a code pasted by the user, exchanged with the
// out-of-band redirect URI (which the service now refuses unless allowed).
// An upload whose body ends before its Content-Length never succeeds and
// stores nothing: neither new content for the file nor a new file.
TEST_F(Emu, UploadsCutShortStoreNothing) {
    start();
    std::string id = emulator->state().add("kept.txt", "text/plain", "", "kept");
    size_t entries = emulator->state().summary().size();
    for (const std::string& target :
         {"PUT /upload/drive/v2/files/" + id + "?uploadType=media",
          std::string("POST /upload/drive/v2/files?uploadType=media")}) {
        SCOPED_TRACE(target);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(emulator->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        std::string request =
            target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x');
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<size_t>(n));
        close(fd);
        // The server library closes the connection without an answer.
        EXPECT_EQ(std::string::npos, reply.find("HTTP/1.1 2")) << reply;
    }
    EXPECT_EQ("kept", emulator->state().get(id)->content());
    EXPECT_EQ(entries, emulator->state().summary().size());
}

TEST_F(Emu, SignInCodesWorkOnceAndTokensExpire) {
    emu::EmulatorOptions options;
    options.tokenLifetime = 1;
    options.tls = true;
    options.allowOob = true;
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
    EXPECT_EQ((std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token",
                                        "scope"}),
              keys);
    HttpReply again = form("/o/oauth2/token", body);
    EXPECT_EQ(400, again.status);
    EXPECT_EQ("{\n  \"error\" : \"invalid_grant\",\n  \"error_description\" : \"Bad Request\"\n}",
              again.body);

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

// The code written beside the configuration is good only with the loopback
// redirect URI the configuration names, as a code from the consent page is.
TEST(EmuClientSettings, TheCodeIsBoundToTheConfiguredRedirect) {
    TempDir folder;
    emu::Emulator e;
    std::string error;
    ASSERT_TRUE(e.start(error)) << error;
    ASSERT_TRUE(e.writeClientSettings(folder.path(), error)) << error;
    std::ifstream conf(folder / "cirrusvol.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    const std::string key = "redirect_uri = ";
    size_t at = text.find(key);
    ASSERT_NE(std::string::npos, at);
    std::string redirect = text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    EXPECT_EQ(0u, redirect.find("http://127.0.0.1:"));
    std::ifstream codeFile(folder / "google_drive_client_code");
    std::string code;
    std::getline(codeFile, code);
    auto exchange = [&](const std::string& uri) {
        std::string body = "code=" + urlEscape(code) + "&redirect_uri=" + urlEscape(uri) +
                           "&client_id=" + urlEscape(e.options().clientId) +
                           "&client_secret=" + urlEscape(e.options().clientSecret) +
                           "&grant_type=authorization_code";
        return httpRequest("POST", e.baseUrl() + "/o/oauth2/token", {}, &body);
    };
    HttpReply other = exchange("urn:ietf:wg:oauth:2.0:oob");
    EXPECT_EQ(400, other.status);
    EXPECT_EQ(200, exchange(redirect).status);
}

} // namespace
