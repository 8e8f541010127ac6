// The emulator's own behaviour where a mistake would mislead the handler's
// tests: layouts and member order, paging, query filtering, ranges, sign-in
// codes and expiry, scripted faults, the request log and the settings it writes.
#include "emulator.h"
#include "support/http_client.h"
#include "support/loopback_socket.h"
#include "support/request_log.h"
#include "support/temp_dir.h"
#include "tokens.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

// Checks the emulator mostly from the client's side: a test starts a server on the loopback
// address, sends it HTTP requests and compares statuses, headers and raw or parsed bodies, often
// with what the in-process state holds. The fixture owns one emulator for the test at hand; start
// must come first, because the request helpers build on the base address and access token it fills
// in. Tests that need a restart, a settings folder or an admin token leave the fixture aside and
// build their own emulator or drive state on a temporary folder, destroying one before the next
// opens the same folder.
class Emu : public ::testing::Test {
  protected:
    // Options are taken by value and handed over before the server starts, so a test sets
    // lifetimes, clocks or TLS here. ASSERT_TRUE needs a function returning void and leaves just
    // this helper when it fails; base and token are then still empty in the calling test.
    void start(emu::EmulatorOptions options = {}) {
        emulator = std::make_unique<emu::Emulator>(options);
        std::string error;
        ASSERT_TRUE(emulator->start(error)) << error;
        base = emulator->baseUrl();
        token = emulator->issueAccessToken();
    }
    HttpReply get(const std::string& path, const std::vector<std::string>& extra = {}) {
        // The token member is read anew for each request. Tests rely on this: they assign token to
        // act as another client, or with an expired or made-up token, and go on using the same
        // helpers.
        std::vector<std::string> headers = {"Authorization: Bearer " + token};
        headers.insert(headers.end(), extra.begin(), extra.end());
        // A null body pointer means a request without a body, while a pointer to an empty string
        // is a request whose body is empty. The CA file goes along so that the same helper also
        // works in a test that starts the emulator with TLS.
        return httpRequest("GET", base + path, headers, nullptr, emulator->caFile());
    }
    HttpReply send(const std::string& method, const std::string& path, const std::string& body) {
        return httpRequest(method, base + path,
                           {"Authorization: Bearer " + token, "Content-Type: application/json"},
                           &body, emulator->caFile());
    }
    HttpReply form(const std::string& path, const std::string& body) {
        // No Authorization header is sent: the sign-in endpoints know their client by the fields
        // of the form body.
        return httpRequest("POST", base + path, {}, &body, emulator->caFile());
    }
    std::string list(const std::string& parent, int max, const std::string& pageToken = "") {
        // The query is written already encoded, with %27 for the quotes, %3D for the equals sign
        // and + for spaces, so list("root", 100) asks for trashed=false and 'root' in parents. The
        // page token is escaped because it is opaque, and its parameter is left out altogether for
        // the first page.
        return "/drive/v2/files?maxResults=" + std::to_string(max) +
               (pageToken.empty() ? "" : "&pageToken=" + urlEscape(pageToken)) +
               "&q=trashed%3Dfalse+and+%27" + parent +
               "%27+in+parents&key=" + emulator->options().apiKey;
    }
    // method to url (absolute, or a path on the emulator) with the token.
    HttpReply call(const std::string& method, const std::string& url,
                   std::vector<std::string> headers = {}, const std::string& body = "") {
        // The headers are a copy, so the added token does not show in the caller's list.
        headers.push_back("Authorization: Bearer " + token);
        // rfind with position 0 can match at the very start only, which makes it a prefix test.
        // Session addresses come back absolute and pass unchanged; "/drive/v2/about" gets base put
        // before it.
        std::string full = url.rfind("http", 0) == 0 ? url : base + url;
        return httpRequest(method, full, headers, &body, emulator->caFile());
    }
    // Opens a resumable session at path; returns the session address.
    std::string openSession(const std::string& method, const std::string& path,
                            const std::string& metadata, std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json; charset=UTF-8");
        HttpReply r = call(method, path, headers, metadata);
        // A function that returns a value cannot use ASSERT, so a refused opening is recorded here
        // and the test goes on with whatever address the reply holds, which is empty when there is
        // no Location header.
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
    // Titles need not be unique in a drive; the first match wins. An empty string means that no
    // entry has the title, and tests compare with it to show that a refused or unfinished upload
    // stored nothing.
    std::string idOf(const std::string& title) {
        for (const auto& f : emulator->state().summary())
            if (f.title == title) return f.id;
        return "";
    }
    // Held by pointer because the emulator can be built only once the test has chosen its options.
    // It is destroyed with the fixture, after the test body's local variables are gone, so
    // whatever the options capture must live that long.
    std::unique_ptr<emu::Emulator> emulator;
    std::string base, token;
};

// Distinct bytes, so that a chunk stored twice or out of place shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // i * 7 alone repeats after 256 bytes, and a chunk is a multiple of 256, so each chunk would
    // look alike. The i / 251 term shifts the sequence: byte 0 is 0, byte 262144 is 1044 & 0xff =
    // 20 and byte 524288 is 2088 & 0xff = 40, so swapped chunks fail a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// 256 KiB, the unit the emulator asks for: a chunk that is not the last of its upload must be a
// multiple of this size. Ranges written out in the tests, such as 0-262143 and 262144-524287,
// follow from it.
constexpr size_t kChunk = 262144;

// The first checks work on the raw text, since parsing would hide indentation, escapes and the
// spelling of characters. The body is parsed afterwards for the order and types of the members.
TEST_F(Emu, FileResourcesHaveTheServiceLayoutAndMemberOrder) {
    start();
    HttpReply r = get(list("root", 100));
    ASSERT_EQ(200, r.status);
    // find returning 0 pins the text to the start of the body: one space of indentation for the
    // outer members. The next check wants three spaces for the members of an item, two levels
    // deeper.
    EXPECT_EQ(0u, r.body.find("{\n \"kind\": \"drive#fileList\",\n \"etag\": "));
    EXPECT_NE(std::string::npos, r.body.find("\n   \"kind\": \"drive#file\",\n   \"id\": \""));
    EXPECT_NE(
        std::string::npos,
        r.body.find("\"title\": \"\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88.txt\""))
        << "raw UTF-8";
    // The pattern is a backslash followed by u, so not one escaped character may occur anywhere in
    // the listing. Likewise the next line looks for the bare text null: a member without a value
    // is left out, and demo titles must not contain that word.
    EXPECT_EQ(std::string::npos, r.body.find("\\u"));
    EXPECT_EQ(std::string::npos, r.body.find("null"));
    // ordered_json keeps members in the order of the text. Plain nlohmann::json sorts them by
    // name, which would make the comparison with storedOrder meaningless.
    auto j = nlohmann::ordered_json::parse(r.body);
    // Compared for equality with the keys of each stored file in the listing, so this is the
    // complete list: a member added to the emulator's stored files, left out or moved fails the
    // test until this list follows.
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
                                            "spaces",
                                            "capabilities"};
    // The checks in the loop depend on the kind of item, so a listing without a stored file or
    // without a document would pass unnoticed. These flags make the test fail in that case.
    bool sawStored = false, sawDocument = false;
    for (const auto& item : j["items"]) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : item.items()) keys.push_back(k);
        // downloadUrl marks an entry with content of its own and exportLinks a document that can
        // only be exported; the two exclude each other, and only the first has a fileSize. Entries
        // with neither get just the common checks below.
        if (item.contains("downloadUrl")) {
            sawStored = true;
            EXPECT_EQ(storedOrder, keys);
            // Sizes and versions travel as JSON strings, not numbers, which keeps 64-bit values
            // exact in clients that read numbers as doubles.
            EXPECT_TRUE(item["fileSize"].is_string());
            EXPECT_FALSE(item.contains("exportLinks"));
            EXPECT_GT(r.body.size(), 0u);
        }
        if (item.contains("exportLinks")) {
            sawDocument = true;
            EXPECT_FALSE(item.contains("fileSize"));
            EXPECT_FALSE(item.contains("downloadUrl"));
        }
        // A date such as 2019-05-06T07:08:09.000Z has 24 characters: 10 for the day, the T, 8 for
        // the time, 4 for the milliseconds and the Z.
        EXPECT_EQ(24u, item["modifiedDate"].get<std::string>().size())
            << "dates carry milliseconds";
        EXPECT_TRUE(item["version"].is_string());
        EXPECT_TRUE(item["parents"][0]["isRoot"].get<bool>());
    }
    EXPECT_TRUE(sawStored);
    EXPECT_TRUE(sawDocument);
    EXPECT_EQ(std::string::npos, r.body.find("\\u0026")) << "'&' in URLs stays as it is";
}

// The folder holds 40 entries and a page 16, so following the tokens must take three pages of 16,
// 16 and 8 entries. Collecting the titles across pages shows that none is lost or repeated at a
// page border.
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
        // The last page has no nextPageToken; the default, an empty string, then ends the loop.
        // The same empty value at the first round makes list leave the parameter out.
        pageToken = j.value("nextPageToken", "");
        pages++;
    } while (!pageToken.empty());
    EXPECT_EQ(3, pages);
    ASSERT_EQ(40u, titles.size());
    EXPECT_EQ("entry-01.txt", titles[0]);
    EXPECT_EQ("entry-40.txt", titles[39]);
    // Trashed entries drop out of trashed=false listings.
    std::string id = emulator->state().list(forty, false)[0].id;
    // Trashing goes through the API and not the state, so it covers the PATCH as well. The listing
    // after it asks for up to 1000 entries, gets 39 on one page and therefore must carry no token.
    ASSERT_EQ(200,
              send("PATCH", "/drive/v2/files/" + id, "{\"labels\": {\"trashed\": true}}").status);
    auto j = nlohmann::json::parse(get(list(forty, 1000)).body);
    EXPECT_EQ(39u, j["items"].size());
    EXPECT_FALSE(j.contains("nextPageToken"));
    // A query that cannot be read and a page token that was never issued are both refused with
    // 400, not answered with an empty or first page.
    EXPECT_EQ(400, get("/drive/v2/files?q=bogus+query").status);
    EXPECT_EQ(400, get(list(forty, 16, "not-a-token")).status);
}

TEST_F(Emu, RangesAnswerAsTheContentHostDoes) {
    start();
    std::string body = "0123456789";
    std::string id = emulator->state().add("ten.bin", "application/octet-stream", "", body);
    std::string empty = emulator->state().add("empty.bin", "application/octet-stream", "", "");
    std::string url = "/docs/securesc/" + id;
    // For ten bytes the last position is 9. An end past it is clipped (8-20 gives 8-9), a start at
    // 10 cannot be met and gives 416 with the size alone, and a suffix of 3 gives 7-9. A suffix
    // longer than the file is the whole file, still as 206. Two ranges in one header are not
    // served as ranges: the answer is the full body with 200.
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
        // An absent header reads as an empty string, so the rows with an empty contentRange also
        // check that a plain 200 carries no Content-Range.
        EXPECT_EQ(c.contentRange, r.headers["content-range"]);
    }
    // In an empty file even the first byte lies past the end, so no byte range can be met and the
    // size named is 0.
    HttpReply r = get("/docs/securesc/" + empty, {"Range: bytes=0-0"});
    EXPECT_EQ(416, r.status);
    EXPECT_EQ("bytes */0", r.headers["content-range"]);
    // Spoils the fixture's token for the rest of the test, so this has to stay the last check.
    // Content needs a live token just as the API does.
    token = "not-a-token";
    EXPECT_EQ(401, get(url).status);
}

TEST_F(Emu, ExportLinksAnswerEachFormat) {
    start();
    // The query names no parent, so documents in any folder of the demo drive are listed. 1000 is
    // the largest page, large enough for the demo data to come in one answer.
    auto j = nlohmann::json::parse(get("/drive/v2/files?maxResults=1000&q=trashed%3Dfalse").body);
    std::map<std::string, size_t> counts;
    for (const auto& item : j["items"]) {
        if (!item.contains("exportLinks")) continue;
        counts[item["title"]] = item["exportLinks"].size();
        for (const auto& [mime, link] : item["exportLinks"].items()) {
            // The links are absolute, while get puts base before its argument; cutting base off
            // the front avoids having it twice.
            std::string path = link.get<std::string>().substr(base.size());
            HttpReply r = get(path);
            EXPECT_EQ(200, r.status) << path;
            EXPECT_FALSE(r.body.empty());
            // Only the start of the header is compared, so a parameter such as a charset may
            // follow the type.
            EXPECT_EQ(mime, r.headers["content-type"].substr(0, mime.size()));
        }
    }
    // The counts also guard the loop above: a document missing from the listing, or one without
    // links, has no entry in the map and reads as 0 here.
    EXPECT_EQ(6u, counts["Project plan"]); // docx, odt, pdf, txt, html, rtf
    EXPECT_EQ(4u, counts["Budget"]);       // xlsx, ods, csv, pdf
    EXPECT_EQ(1u, counts["Memo"]);
}

TEST_F(Emu, CreateRenameTrashAndUpload) {
    start();
    // The title holds escaped quotes, so the test covers both reading the escape and giving it
    // back. A file made from metadata alone exists at once with size "0"; its content comes with
    // the separate upload below, to the same id.
    HttpReply created =
        send("POST", "/drive/v2/files?key=" + emulator->options().apiKey,
             "{\n \"title\": \"new \\\"one\\\"\",\n \"parents\": [{\"id\":\"root\"}]\n}");
    ASSERT_EQ(200, created.status);
    auto file = nlohmann::json::parse(created.body);
    std::string id = file["id"];
    EXPECT_EQ("new \"one\"", file["title"]);
    EXPECT_EQ("0", file["fileSize"]);
    std::string content(100000, 'q');
    // Calls httpRequest itself because send would label the bytes as JSON.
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
    // The account's usage must be the figure the state computes, given as a string. The order of
    // the two members is checked on the raw text, as a parsed json would have sorted them.
    EXPECT_EQ(std::to_string(emulator->state().bytesUsed()), a["quotaBytesUsed"]);
    EXPECT_LT(about.body.find("emailAddress"), about.body.find("quotaBytesTotal"));
}

// The original out-of-band flow: a code pasted by the user, exchanged with the
// out-of-band redirect URI (which the service now refuses unless allowed).
// An upload whose body ends before its Content-Length never succeeds and
// stores nothing: neither new content for the file nor a new file.
TEST_F(Emu, UploadsCutShortStoreNothing) {
    // The requests below are written by hand on a socket so that the header can promise 100 bytes
    // while 50 follow. The entry count taken first shows afterwards that the POST made no file,
    // and the old content that the PUT changed nothing.
    start();
    std::string id = emulator->state().add("kept.txt", "text/plain", "", "kept");
    size_t entries = emulator->state().summary().size();
    // The second target is spelled as std::string so that both elements have the same type; the
    // loop over a braced list cannot deduce its type otherwise.
    for (const std::string& target :
         {"PUT /upload/drive/v2/files/" + id + "?uploadType=media",
          std::string("POST /upload/drive/v2/files?uploadType=media")}) {
        SCOPED_TRACE(target);
        int fd = ConnectToLoopback(emulator->port());
        ASSERT_GE(fd, 0);
        std::string request =
            target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x');
        // MSG_NOSIGNAL turns writing to a closed connection into an error return. Without it a
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        // Ends the sending side only: the server sees the body stop after 50 bytes instead of
        // waiting for the rest, and the test can still read whatever answer there is.
        shutdown(fd, SHUT_WR);
        std::string reply;
        char buffer[4096];
        // Reads until the server closes (0) or the connection fails (negative). An empty reply is
        // fine; only a success status would be wrong.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<size_t>(n));
        close(fd);
        // The server library closes the connection without an answer.
        EXPECT_EQ(std::string::npos, reply.find("HTTP/1.1 2")) << reply;
    }
    EXPECT_EQ("kept", emulator->state().get(id)->content());
    EXPECT_EQ(entries, emulator->state().summary().size());
}

// Follows one sign-in through its life: the code is exchanged, the same exchange is refused, the
// access token works and then expires, and the refresh token still gets a new one. Each step uses
// what the one before it returned, so the order is fixed.
TEST_F(Emu, SignInCodesWorkOnceAndTokensExpire) {
    emu::EmulatorOptions options;
    // One second of life lets the sleep of 1100 ms below outlast the token. TLS is switched on as
    // well, so these requests go over HTTPS, checked against the emulator's CA file; allowOob
    // permits the redirect URI used here.
    options.tokenLifetime = 1;
    options.tls = true;
    options.allowOob = true;
    start(options);
    std::string code = emulator->issueCode();
    const auto& o = emulator->options();
    // The code and the credentials are escaped because a character such as & or + in them would
    // change the form.
    std::string body =
        "code=" + urlEscape(code) +
        "&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob&client_id=" + urlEscape(o.clientId) +
        "&scope=x&client_secret=" + urlEscape(o.clientSecret) + "&grant_type=authorization_code";
    HttpReply first = form("/o/oauth2/token", body);
    ASSERT_EQ(200, first.status) << first.body;
    // The sign-in answers have a layout of their own: two spaces of indentation and a space before
    // the colon, unlike the Drive resources with one space and none. The text is checked before it
    // is parsed.
    EXPECT_EQ(0u, first.body.find("{\n  \"access_token\" : \""));
    auto tokens = nlohmann::ordered_json::parse(first.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tokens.items()) keys.push_back(k);
    EXPECT_EQ((std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token",
                                        "scope"}),
              keys);
    // The body is the same byte for byte, so the one thing that has changed is that the code has
    // been used.
    HttpReply again = form("/o/oauth2/token", body);
    EXPECT_EQ(400, again.status);
    EXPECT_EQ("{\n  \"error\" : \"invalid_grant\",\n  \"error_description\" : \"Bad Request\"\n}",
              again.body);

    std::string access = tokens["access_token"];
    HttpReply info = form("/oauth2/v1/tokeninfo", "access_token=" + urlEscape(access));
    EXPECT_EQ(200, info.status);
    // expires_in is a plain number here, while the Drive resources give their sizes as strings.
    EXPECT_TRUE(nlohmann::json::parse(info.body)["expires_in"].is_number());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    HttpReply expired = form("/oauth2/v1/tokeninfo", "access_token=" + urlEscape(access));
    EXPECT_EQ(400, expired.status);
    EXPECT_NE(std::string::npos, expired.body.find("invalid_token"));
    // The expired token now goes to the Drive API, which answers 401 with an authError, where
    // tokeninfo answered 400 with invalid_token for the same token.
    token = access;
    HttpReply api = get("/drive/v2/about");
    EXPECT_EQ(401, api.status);
    EXPECT_NE(std::string::npos, api.body.find("\"reason\": \"authError\""));
    // Refreshing works although the access token of this sign-in is dead. The answer must not name
    // a refresh token: the client goes on with the one it has.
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
    // The fault counts requests that match its pattern and strikes at the second. Three equal
    // requests therefore give 200, 403 and 200: those before and after it are answered as usual.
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
    // The log must show the status the client was given, so the refused request is listed as 403
    // and not as the 200 it would have had.
    std::vector<int> statuses;
    for (const auto& r : emulator->requests()) statuses.push_back(r.status);
    EXPECT_EQ((std::vector<int>{200, 403, 200}), statuses);

    // The file has 5000 bytes and the connection is cut after 100. The client keeps those 100
    // bytes and must report a transfer error, so a short body is not mistaken for a whole one.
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
    // drop starts as a copy of cut, and its count is put back to 0 so that it begins like a new
    // fault. The old faults are cleared before it is added because the same path matches both.
    drop.seen = 0;
    emulator->clearFaults();
    emulator->addFault(drop);
    EXPECT_NE(CURLE_OK, get("/docs/securesc/" + id).code);

    auto log = emulator->requests();
    ASSERT_FALSE(log.empty());
    // The log is meant to be read and printed by tests, so the token in it is masked: each
    // Authorization header must show three asterisks in place of the value sent.
    for (const auto& r : log)
        for (const auto& [k, v] : r.headers)
            if (k == "Authorization") {
                EXPECT_EQ("Bearer ***", v);
            }
}

TEST_F(Emu, ResumableUploadOfANewFileInChunks) {
    start();
    std::string folder = idOf("Photos");
    // 2 * 262144 + 100 = 524388 bytes: two full chunks and a last one that is no multiple of 256
    // KiB, which is allowed for the last chunk alone.
    std::string content = pattern(2 * kChunk + 100);
    std::string session =
        openSession("POST", "/upload/drive/v2/files?uploadType=resumable",
                    "{\"title\": \"up.bin\", \"parents\": [{\"id\": \"" + folder +
                        "\"}], \"modifiedDate\": \"2019-05-06T07:08:09.5+02:00\"}",
                    {"X-Upload-Content-Type: image/png",
                     "X-Upload-Content-Length: " + std::to_string(content.size())});
    // The session address is the upload path with an upload_id added to its query, and it is
    // absolute. The chunks below go to it unchanged.
    ASSERT_EQ(0u, session.find(base + "/upload/drive/v2/files?uploadType=resumable&upload_id="));
    std::string total = "/" + std::to_string(content.size());
    // The steps run on one session and build on each other. A status query before any data answers
    // no Range; after the first chunk the answer is 0-262143. Sending that chunk again changes
    // nothing, and the second chunk moves the end to 524287. Each answer is 308, since the upload
    // is not complete.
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
    // The last 100 bytes are positions 524288 to 524387. With them the total is reached, and the
    // answer changes from 308 to 200 with the new file's resource.
    HttpReply last = chunk(session, "bytes 524288-524387" + total, content.substr(2 * kChunk));
    ASSERT_EQ(200, last.status) << last.body;
    auto file = nlohmann::json::parse(last.body);
    EXPECT_EQ("up.bin", file["title"]);
    EXPECT_EQ("image/png", file["mimeType"]);
    EXPECT_EQ(folder, file["parents"][0]["id"]);
    // 07:08:09.5 at two hours ahead of UTC is 05:08:09.500Z. A new file takes the date named in
    // its metadata without setModifiedDate; an update of an existing file needs that parameter.
    EXPECT_EQ("2019-05-06T05:08:09.500Z", file["modifiedDate"]);
    EXPECT_EQ(std::to_string(content.size()), file["fileSize"]);
    auto stored = emulator->state().get(file["id"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(content, stored->content());
    // A lost answer to the last chunk: asking again gives the same file.
    HttpReply again = chunk(session, "bytes */" + total.substr(1), "");
    // The session remembers its finished file, so a client that did not get the first answer can
    // ask for it again without uploading a second copy. The count below confirms that there is
    // one.
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(file["id"], nlohmann::json::parse(again.body)["id"]);
    size_t copies = 0;
    // The comparison gives 0 or 1, so the sum is the number of entries with this title.
    for (const auto& f : emulator->state().summary()) copies += f.title == "up.bin";
    EXPECT_EQ(1u, copies);
}

// Each chunk breaks one rule of the service on a fresh session: 400, and the
// session holds nothing of it.
TEST_F(Emu, ResumableChunksBreakingTheRulesAreRefused) {
    start();
    // Each row is meant to be right in all but one respect, so that a refusal can be traced to
    // that rule. The gap and past-the-end rows, for example, send a full 262144 bytes, which keeps
    // the rule about multiples out of play. An empty declared means that the session is opened
    // without a length.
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
        // A new session for each row keeps one row's outcome from changing what the next one finds
        // held.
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
    // A declared length that is no number is refused when the session is opened, before any data
    // is sent.
    EXPECT_EQ(400, call("POST", "/upload/drive/v2/files?uploadType=resumable",
                        {"X-Upload-Content-Length: lots"}, "{}")
                       .status);
}

TEST_F(Emu, ContentUpdatesKeepTheFileAndCountRevisions) {
    start();
    std::string id = idOf("Quarterly report.txt");
    // A copy of the entry as it was. The parent and date in it are compared after the updates, so
    // it must not follow the live state.
    auto before = *emulator->state().get(id);
    // Fetches the resource again on each call, so every use sees the state after the latest
    // update.
    auto resource = [&] { return nlohmann::json::parse(get("/drive/v2/files/" + id).body); };
    std::string firstHead = resource()["headRevisionId"];
    // Media: the content of the same id, the date now.
    HttpReply media = call("PUT", "/upload/drive/v2/files/" + id + "?uploadType=media",
                           {"Content-Type: text/plain"}, "media content\n");
    ASSERT_EQ(200, media.status);
    auto afterMedia = nlohmann::json::parse(media.body);
    EXPECT_EQ(id, afterMedia["id"]);
    EXPECT_EQ(before.parent, afterMedia["parents"][0]["id"]);
    // New content gets a new head revision, while the id and the parent stay. The date moves as
    // well, since the upload names none.
    EXPECT_NE(firstHead, afterMedia["headRevisionId"]);
    EXPECT_NE(before.modifiedDate, afterMedia["modifiedDate"]);
    // Resumable, keeping the date it names.
    std::string content = pattern(kChunk + 5);
    // The content is 262149 bytes: one full chunk and a last one of 5 bytes, positions 262144 to
    // 262148. The metadata sent at the opening is applied when the last chunk arrives, and
    // setModifiedDate=true makes its date count.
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
    // Starts at 0, so a file missing from the admin state fails the check. The expected 3 are the
    // original content, the media upload and the resumable one.
    int revisions = 0;
    for (const auto& f : state["files"])
        if (f["id"] == id) revisions = f["revisions"];
    EXPECT_EQ(3, revisions);
    // A rename is no new revision.
    std::string head = updated["headRevisionId"];
    // Renaming changes metadata only; the head revision id must be the same before and after.
    ASSERT_EQ(200, send("PATCH", "/drive/v2/files/" + id, "{\"title\": \"r.txt\"}").status);
    EXPECT_EQ(head, resource()["headRevisionId"]);
    // Without setModifiedDate the named date does not count.
    std::string session2 =
        openSession("PUT", "/upload/drive/v2/files/" + id + "?uploadType=resumable",
                    "{\"modifiedDate\": \"2001-02-03T04:05:06.789Z\"}");
    // No Content-Range: the five bytes are the whole content and finish the session in one
    // request. The file then has the current date, as the opening lacked setModifiedDate.
    HttpReply whole = chunk(session2, "", "whole");
    ASSERT_EQ(200, whole.status);
    EXPECT_NE("2001-02-03T04:05:06.789Z", nlohmann::json::parse(whole.body)["modifiedDate"]);
    // Refused at the opening already, with 400, so no session exists for a folder.
    EXPECT_EQ(400, call("PUT", "/upload/drive/v2/files/" + idOf("Photos") + "?uploadType=resumable",
                        {}, "{}")
                       .status)
        << "a folder has no content";
}

TEST_F(Emu, MetadataChangesSetTheModifiedDateOnlyWhenAsked) {
    start();
    std::string id = idOf("Readme.txt");
    // Dates are stored in UTC with milliseconds: 07:08:09.123 at an hour and a half behind UTC
    // becomes 08:38:09.123Z, and a time without a fraction gets .000. A word or a month 13 is
    // refused. Without setModifiedDate, or with false, the named date is passed over and the file
    // is dated now.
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
        // The exact moment of the change cannot be known here, so only the day, the first ten
        // characters, is compared. The date sent lies in 2019 and so cannot pass for today's.
        if (c.expect.empty())
            EXPECT_EQ(0u, answered.find(emu::DriveState::nowDate().substr(0, 10)));
        else
            EXPECT_EQ(c.expect, answered);
        // What was answered must be what the state keeps, not a value made up for the reply.
        EXPECT_EQ(answered, emulator->state().get(id)->modifiedDate);
    }
}

// Time is moved by hand, so a life of 60 seconds is tested without waiting. The clock is captured
// by value as a shared pointer: the emulator belongs to the fixture and outlives this function's
// variables, and its clock must still point to something.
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
    // At 59 seconds the session is still good. One second later it is gone, although a chunk came
    // in between: the 60 seconds run from the opening and are not extended by use.
    EXPECT_EQ(308, chunk(session, "bytes 0-262143/524288", pattern(kChunk)).status);
    *now += std::chrono::seconds(1);
    HttpReply expired = chunk(session, "bytes 262144-524287/524288", pattern(kChunk));
    EXPECT_EQ(404, expired.status);
    EXPECT_NE(std::string::npos, expired.body.find("\"reason\": \"notFound\""));
    // Once expired, the session answers a status query with the same 404, so a client learns that
    // it has to start over.
    EXPECT_EQ(404, chunk(session, "bytes */524288", "").status);
    // The test hook and the admin call end sessions at once.
    session = open();
    // Both ways of ending sessions act without moving the clock, so a fresh session is opened
    // before each. An upload_id that was never given out is answered just as an ended one.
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
    // The pattern asks for an upload_id in the query. The PUT that opens the session has none and
    // so is not counted; the first chunk is match one, and nth 2 falls on the second chunk.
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
    // The last of three full chunks, positions 524288 to 786431 of 786432. Comparing the whole
    // content afterwards shows that the repeated chunk was stored once and in its place.
    EXPECT_EQ(200,
              chunk(session, "bytes 524288-786431" + total, content.substr(2 * kChunk)).status);
    EXPECT_EQ(content, emulator->state().get(id)->content());
}

TEST_F(Emu, UploadsBeyondTheQuotaAreRefusedAndStoreNothing) {
    start();
    std::string small =
        emulator->state().add("small.bin", "application/octet-stream", "", std::string(500, 's'));
    int64_t used = emulator->state().bytesUsed();
    // The limit is set relative to what the demo data uses, leaving exactly 1000 bytes free
    // whatever the size of that data.
    std::string quota = "{\"quotaBytesTotal\": \"" + std::to_string(used + 1000) + "\"}";
    ASSERT_EQ(204, httpRequest("PUT", base + "/_admin/quota", {}, &quota).status);
    EXPECT_EQ(std::to_string(used + 1000),
              nlohmann::json::parse(get("/drive/v2/about").body)["quotaBytesTotal"]);
    // Returns the refusal of whichever request meets it. With a declared length the opening can be
    // refused already; without one the size is known only when the bytes arrive, so the PUT has to
    // be refused.
    auto resumable = [&](const std::string& declared, size_t bytes) {
        std::vector<std::string> headers;
        if (!declared.empty()) headers.push_back("X-Upload-Content-Length: " + declared);
        HttpReply start = call("POST", "/upload/drive/v2/files?uploadType=resumable", headers,
                               "{\"title\": \"over.bin\"}");
        if (start.status != 200) return start;
        return chunk(start.headers["location"], "", std::string(bytes, 'o'));
    };
    const std::string over(1001, 'o');
    // Each upload asks for one byte more than is free. A new file of 1001 bytes does so directly;
    // the replacement brings 1501 bytes but gives back the 500 of the old content, again 1001
    // more.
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
        // Neither the usage nor the old content of the existing file may change, so a refused
        // replacement must not have removed the content it was to replace. With 1500 bytes
        // instead, the same replacement fits exactly and is accepted below.
        EXPECT_EQ(used, emulator->state().bytesUsed());
        EXPECT_EQ(std::string(500, 's'), emulator->state().get(small)->content());
    }
    EXPECT_EQ("", idOf("over.bin"));
    // Up to the quota exactly, the old content counting as freed.
    EXPECT_EQ(200, call("PUT", "/upload/drive/v2/files/" + small + "?uploadType=media", {},
                        std::string(1500, 'o'))
                       .status);
}

// The keys of a JSON object, in order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
    // The parameter is an ordered_json because the order is what the callers compare; a plain json
    // would give the keys sorted by name.
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

using Keys = std::vector<std::string>;

TEST_F(Emu, FieldsKeepWhatTheyNameInTheResourceOrder) {
    start();
    std::string forty = idOf("Forty"), readme = idOf("Readme.txt"), plan = idOf("Project plan");
    // The selection decides which members appear, not where: "items(title,id),kind" comes back as
    // kind, items and, inside an item, id, title. A slash and parentheses both reach into a
    // member, and * takes all of it. Members the entry lacks are dropped silently, so a document
    // asked for fileSize and downloadUrl shows its exportLinks only.
    struct Case {
        std::string method, path, fields;
        Keys top, item; // item: the keys of items[0], or of parents[0] for a file
    } cases[] = {
        {"GET",
         "/drive/v2/files?maxResults=16&q=%27" + forty + "%27+in+parents",
         "nextPageToken,items(id,title,parents(id),fileSize)",
         {"nextPageToken", "items"},
         {"id", "title", "parents", "fileSize"}},
        {"GET",
         "/drive/v2/files?maxResults=16&q=%27" + forty + "%27+in+parents",
         "items(title,id),kind",
         {"kind", "items"},
         {"id", "title"}},
        {"GET",
         "/drive/v2/files?maxResults=16&q=%27" + forty + "%27+in+parents",
         "items/title",
         {"items"},
         {"title"}},
        {"GET",
         "/drive/v2/files/" + readme,
         "parents/id,title,labels(trashed)",
         {"title", "labels", "parents"},
         {"id"}},
        {"GET", "/drive/v2/files/" + plan, "exportLinks,fileSize,downloadUrl", {"exportLinks"}, {}},
        {"GET",
         "/drive/v2/files/" + readme,
         "parents(*)",
         {"parents"},
         {"kind", "id", "selfLink", "parentLink", "isRoot"}},
        {"PATCH", "/drive/v2/files/" + readme, "id,title", {"id", "title"}, {}},
        {"POST", "/drive/v2/files", "title,id", {"id", "title"}, {}},
        {"GET", "/drive/v2/about", "user/displayName,rootFolderId", {"user", "rootFolderId"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.fields);
        // Some paths already have a query, so the joining character is chosen for each. The
        // selection is escaped because it may hold commas, slashes and parentheses.
        std::string url = c.path + (c.path.find('?') == std::string::npos ? "?" : "&") +
                          "fields=" + urlEscape(c.fields);
        // Selections apply to the answers of changing requests too. PATCH and POST both send a
        // title; ids stay the same, so the renaming does not disturb the rows after it.
        HttpReply r = c.method == "GET" ? get(url) : send(c.method, url, "{\"title\": \"f\"}");
        ASSERT_EQ(200, r.status) << r.body;
        EXPECT_EQ(0u, r.body.find("{\n \"")) << "the service's layout";
        auto j = nlohmann::ordered_json::parse(r.body);
        EXPECT_EQ(c.top, keysOf(j));
        // The nested lists and objects hold what the selection names.
        for (const char* list : {"items", "parents"}) {
            // The first element stands for the list. A row whose selection names neither list
            // leaves item empty and unused.
            if (j.contains(list)) {
                EXPECT_EQ(c.item, keysOf(j[list][0])) << list;
            }
        }
        if (j.contains("labels")) {
            EXPECT_EQ(Keys{"trashed"}, keysOf(j["labels"]));
        }
        if (j.contains("user")) {
            EXPECT_EQ(Keys{"displayName"}, keysOf(j["user"]));
        }
    }
}

TEST_F(Emu, FieldsNamingNoMemberAreRefused) {
    start();
    std::string readme = idOf("Readme.txt");
    // The message spells a nested name with slashes, whichever way it was written:
    // items(id,nonsense) is reported as items/nonsense. A selection that cannot be read at all,
    // with an open parenthesis or an empty name, is quoted whole.
    struct Case {
        std::string path, fields, named; // named: the selection the message names
    } cases[] = {
        {"/drive/v2/files", "items(id,nonsense)", "items/nonsense"},
        {"/drive/v2/files", "nextPageToken,title", "title"},
        {"/drive/v2/files/" + readme, "title(first)", "title/first"},
        {"/drive/v2/files/" + readme, "parents/nope", "parents/nope"},
        {"/drive/v2/about", "quota", "quota"},
        {"/drive/v2/files/" + readme, "items(id", "items(id"},
        {"/drive/v2/files/" + readme, "id,,title", "id,,title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.fields);
        HttpReply r = get(c.path + "?fields=" + urlEscape(c.fields));
        EXPECT_EQ(400, r.status);
        auto error = nlohmann::json::parse(r.body)["error"]["errors"][0];
        EXPECT_EQ("invalidParameter", error["reason"]);
        EXPECT_EQ("Invalid field selection " + c.named, error["message"]);
        EXPECT_EQ("fields", error["location"]);
    }
    // A refused request does nothing.
    HttpReply patch =
        send("PATCH", "/drive/v2/files/" + readme + "?fields=bogus", "{\"title\": \"changed\"}");
    // The selection is checked before the change is made. Otherwise the client would see a 400
    // while the file had been renamed.
    EXPECT_EQ(400, patch.status);
    EXPECT_EQ("Readme.txt", emulator->state().get(readme)->title);
    // Members that a file lacks are no error: a document has no fileSize.
    EXPECT_EQ(200, get("/drive/v2/files/" + idOf("Budget") + "?fields=fileSize").status);
}

TEST_F(Emu, PagesHoldAtMost1000Entries) {
    start();
    std::string wide = emulator->state().add("Wide", emu::kFolderMime, "");
    // 1100 entries are more than the largest page, so each row of the table, even the one that
    // gets 1000, leaves a remainder and must carry a token.
    for (int i = 0; i < 1100; ++i)
        emulator->state().add("w" + std::to_string(i), "text/plain", wide, "w");
    // 5000 is cut down to 1000 without an error, and no maxResults at all means 100.
    struct Case {
        std::string maxResults;
        size_t items;
    } cases[] = {{"5000", 1000}, {"1000", 1000}, {"7", 7}, {"", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxResults);
        // The selection has to name nextPageToken, as it would be filtered out of the answer
        // otherwise and the check below would fail.
        HttpReply r = get("/drive/v2/files?q=%27" + wide +
                          "%27+in+parents&fields=" + urlEscape("nextPageToken,items(id)") +
                          (c.maxResults.empty() ? "" : "&maxResults=" + c.maxResults));
        ASSERT_EQ(200, r.status);
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(c.items, j["items"].size());
        EXPECT_TRUE(j.contains("nextPageToken"));
    }
}

TEST_F(Emu, RateLimitPerUserAnswersUserRateLimitExceeded) {
    // The clock stands still unless the test moves it, so the time the requests take gives nothing
    // back to the allowance. It is shared by value for the same reason as in the session test: the
    // emulator outlives these variables.
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    emu::EmulatorOptions options;
    // Two requests a second, and no more than two at once. The first two calls use that up and the
    // third is refused at the same instant.
    options.rateLimit = 2;
    options.clock = [now] { return *now; };
    start(options);
    auto status = [&] { return get("/drive/v2/about").status; };
    EXPECT_EQ(200, status());
    EXPECT_EQ(200, status());
    HttpReply limited = get("/drive/v2/about");
    EXPECT_EQ(403, limited.status);
    auto error = nlohmann::json::parse(limited.body)["error"];
    EXPECT_EQ("userRateLimitExceeded", error["errors"][0]["reason"]);
    EXPECT_EQ("usageLimits", error["errors"][0]["domain"]);
    EXPECT_EQ("User Rate Limit Exceeded", error["message"]);
    std::string first = token;
    // A new token does not bring a new allowance. The first token is kept aside to be used again
    // after the check with a made-up one.
    token = emulator->issueAccessToken();
    EXPECT_EQ(403, status()) << "the user's tokens share one allowance";
    token = "ya29.not-a-token";
    EXPECT_EQ(401, status()) << "a request without a live token is refused as unauthorised";
    token = first;
    *now += std::chrono::milliseconds(500);
    // At two a second, 500 ms are worth exactly one request, so the next one is refused again.
    EXPECT_EQ(200, status()) << "half a second brings one request back";
    EXPECT_EQ(403, status());
    *now += std::chrono::seconds(10);
    // Ten seconds would be worth twenty requests, but no more than two are saved up, so the third
    // is refused.
    EXPECT_EQ(200, status());
    EXPECT_EQ(200, status());
    EXPECT_EQ(403, status()) << "bursts of one second's worth, however long the wait";
    // 0 switches the limit off while the emulator runs; the clock is not moved, so five answers in
    // a row cannot come from a refilled allowance.
    emulator->setRateLimit(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(200, status());
}

// The query string is read as the service reads it: an unencoded '=' inside a
// value is part of the value.
TEST_F(Emu, QueryValuesKeepUnencodedEqualsSigns) {
    start();
    // Two titles, one the beginning of the other. Asking for 'a' must give just that file, and
    // asking for 'a=b' the other, so neither a value cut at its equals sign nor a match by prefix
    // would pass.
    emulator->state().add("a=b", "text/plain", "", "x");
    emulator->state().add("a", "text/plain", "", "x");
    std::string forty = idOf("Forty");
    struct Case {
        std::string query;
        size_t items;
        std::string firstTitle;
    } cases[] = {
        {"q=title+=+'a=b'", 1, "a=b"},
        {"q=title%20%3D%20%27a%3Db%27", 1, "a=b"},
        {"q=title+=+'a'", 1, "a"},
        {"q=trashed=false+and+'" + forty + "'+in+parents&maxResults=1000", 40, "entry-01.txt"},
        {"maxResults=3&q=trashed=false+and+'" + forty + "'+in+parents&fields=items/title", 3,
         "entry-01.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The query goes out as written, without escaping, because the raw equals signs in it are
        // what is tested. The second row has the same question fully encoded and must give the
        // same answer.
        HttpReply r = get("/drive/v2/files?" + c.query);
        ASSERT_EQ(200, r.status) << r.body;
        auto j = nlohmann::json::parse(r.body);
        // Asserted, since the next line reads the first item and needs the list to have one.
        ASSERT_EQ(c.items, j["items"].size());
        EXPECT_EQ(c.firstTitle, j["items"][0]["title"]);
    }
}

// A second client (its own token, from the admin call) changes one file step by
// step; after each step the feed from the last token holds exactly that change.
TEST_F(Emu, TheChangeFeedHoldsOneChangePerMutation) {
    start();
    const std::string none;
    // The body is present but empty, as the pointer to an empty string says. The answer is plain
    // text, and the token is its first line.
    HttpReply minted = httpRequest("POST", base + "/_admin/tokens", {}, &none);
    ASSERT_EQ(200, minted.status);
    std::string first = token;
    token = minted.body.substr(0, minted.body.find('\n'));
    auto startToken = nlohmann::ordered_json::parse(get("/drive/v2/changes/startPageToken").body);
    EXPECT_EQ((Keys{"kind", "startPageToken"}), keysOf(startToken));
    EXPECT_EQ("drive#startPageToken", startToken["kind"]);
    std::string pageToken = startToken["startPageToken"];
    std::string photos = idOf("Photos"), id;
    auto patch = [&](const std::string& query, const std::string& body) {
        // The request is made later, when the step runs, so query and body are copied into the
        // inner lambda. id is held by reference: it is still empty while the table is built and
        // gets its value from the insert step.
        return [=, &id, this] { return send("PATCH", "/drive/v2/files/" + id + query, body); };
    };
    // The steps act on one file in order, and each leaves the state the next one starts from:
    // there is nothing to untrash before the trash step, and the touch step is checked against the
    // date set before it. A missing check marks the step after which the file no longer exists.
    struct Step {
        const char* what;
        std::function<HttpReply()> act;
        std::function<void(const nlohmann::json& file)> check; // nullptr: deleted
    } steps[] = {
        {"insert",
         [&] {
             HttpReply r = send("POST", "/drive/v2/files", "{\"title\": \"feed.txt\"}");
             id = nlohmann::json::parse(r.body)["id"];
             return r;
         },
         [](const auto& f) { EXPECT_EQ("feed.txt", f["title"]); }},
        {"rename", patch("", "{\"title\": \"renamed.txt\"}"),
         [](const auto& f) { EXPECT_EQ("renamed.txt", f["title"]); }},
        {"move", patch("", "{\"parents\": [{\"id\": \"" + photos + "\"}]}"),
         [&](const auto& f) { EXPECT_EQ(photos, f["parents"][0]["id"]); }},
        {"trash", patch("", "{\"labels\": {\"trashed\": true}}"),
         [](const auto& f) { EXPECT_TRUE(f["labels"]["trashed"].template get<bool>()); }},
        {"untrash", patch("", "{\"labels\": {\"trashed\": false}}"),
         [](const auto& f) { EXPECT_FALSE(f["labels"]["trashed"].template get<bool>()); }},
        {"files.trash", [&] { return send("POST", "/drive/v2/files/" + id + "/trash", ""); },
         [](const auto& f) { EXPECT_TRUE(f["labels"]["trashed"].template get<bool>()); }},
        {"files.untrash", [&] { return send("POST", "/drive/v2/files/" + id + "/untrash", ""); },
         [](const auto& f) { EXPECT_FALSE(f["labels"]["trashed"].template get<bool>()); }},
        {"content",
         [&] {
             return call("PUT", "/upload/drive/v2/files/" + id + "?uploadType=media", {},
                         "new content");
         },
         [](const auto& f) { EXPECT_EQ("11", f["fileSize"]); }},
        {"date", patch("?setModifiedDate=true", "{\"modifiedDate\": \"2002-02-02T02:02:02Z\"}"),
         [](const auto& f) { EXPECT_EQ("2002-02-02T02:02:02.000Z", f["modifiedDate"]); }},
        {"touch", [&] { return send("POST", "/drive/v2/files/" + id + "/touch", ""); },
         [](const auto& f) { EXPECT_NE("2002-02-02T02:02:02.000Z", f["modifiedDate"]); }},
        {"delete",
         [&] {
             HttpReply r = call("DELETE", "/drive/v2/files/" + id);
             EXPECT_EQ(204, r.status);
             // A deletion answers 204 without a body. That is checked here, and the status is then
             // changed to 200 so that the loop can treat all steps alike.
             r.status = 200;
             return r;
         },
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(200, step.act().status);
        HttpReply r =
            get("/drive/v2/changes?includeDeleted=true&maxResults=1000&pageToken=" + pageToken);
        ASSERT_EQ(200, r.status) << r.body;
        auto list = nlohmann::ordered_json::parse(r.body);
        EXPECT_EQ("drive#changeList", list["kind"]);
        EXPECT_FALSE(list.contains("nextPageToken"));
        // Exactly one: an operation that recorded two changes, or none, would fail here even if
        // the resource were right.
        ASSERT_EQ(1u, list["items"].size());
        const auto& change = list["items"][0];
        Keys keys = {"kind", "id", "fileId", "selfLink", "deleted", "file", "modificationDate"};
        // Index 5 is "file". A change of a deleted entry has the other members but no resource, as
        // there is none left to show.
        if (!step.check) keys.erase(keys.begin() + 5); // no file once it is gone
        EXPECT_EQ(keys, keysOf(change));
        EXPECT_EQ("drive#change", change["kind"]);
        // A page token is the id of the first change it asks for. With one change since the last
        // step, that id, the list's largest and the one in about are all the token just sent.
        EXPECT_EQ(pageToken, change["id"]);
        EXPECT_EQ(id, change["fileId"]);
        EXPECT_EQ(24u, change["modificationDate"].get<std::string>().size());
        EXPECT_EQ(pageToken, list["largestChangeId"]);
        EXPECT_EQ(list["largestChangeId"],
                  nlohmann::ordered_json::parse(get("/drive/v2/about").body)["largestChangeId"]);
        if (step.check) {
            EXPECT_FALSE(change["deleted"].get<bool>());
            step.check(change["file"]);
        } else {
            EXPECT_TRUE(change["deleted"].get<bool>());
            EXPECT_FALSE(change.contains("file"));
        }
        std::string next = list["newStartPageToken"];
        // The next token is one past the last change. Carrying it over means that the following
        // step sees its own change and not this one again.
        EXPECT_EQ(std::to_string(std::stoll(pageToken) + 1), next);
        pageToken = next;
    }
    token = first;
    // With nothing new the feed gives the same token back, so a client can go on asking with it.
    HttpReply quiet = get("/drive/v2/changes?pageToken=" + pageToken);
    EXPECT_EQ(0u, nlohmann::json::parse(quiet.body)["items"].size()) << "nothing new";
    EXPECT_EQ(pageToken, nlohmann::json::parse(quiet.body)["newStartPageToken"]);
}

// Mutations that touch several entries record one change for each, and one
// request that sets metadata and content records one.
TEST_F(Emu, ChangesOfCopiesUploadsAndFolders) {
    start();
    // Reads the feed from a token and returns the changes with the token to continue from, so that
    // each operation below can be looked at on its own.
    auto since = [&](const std::string& token) {
        auto j = nlohmann::json::parse(get("/drive/v2/changes?pageToken=" + token).body);
        std::vector<std::pair<std::string, bool>> out; // fileId, deleted
        for (const auto& item : j["items"]) out.emplace_back(item["fileId"], item["deleted"]);
        return std::make_pair(out, j["newStartPageToken"].get<std::string>());
    };
    // Starting from the first change id, this call is made for its second value alone: a token
    // past all the demo data has recorded.
    std::string token = since("1").second;
    std::string twins = idOf("Twins");
    std::vector<std::string> below;
    for (const auto& f : emulator->state().summary())
        if (f.parent == twins) below.push_back(f.id);
    // The two ids are used by index further down, so the test stops here if the demo folder holds
    // another number of entries.
    ASSERT_EQ(2u, below.size());
    HttpReply copy = send("POST", "/drive/v2/files/" + idOf("Readme.txt") + "/copy", "{}");
    ASSERT_EQ(200, copy.status);
    auto [copied, afterCopy] = since(token);
    // A copy counts as one change of the new file; the file it was copied from is not listed.
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{
                  {nlohmann::json::parse(copy.body)["id"], false}}),
              copied);
    // Two parts between the lines of the boundary b: the metadata as JSON, then the content, with
    // an empty line after the headers of each. The closing line has two more dashes.
    std::string multipart = "--b\r\nContent-Type: application/json\r\n\r\n"
                            "{\"title\": \"m.txt\", \"description\": \"d\"}\r\n--b\r\n"
                            "Content-Type: text/plain\r\n\r\nbody\r\n--b--\r\n";
    HttpReply up = call("POST", "/upload/drive/v2/files?uploadType=multipart",
                        {"Content-Type: multipart/related; boundary=b"}, multipart);
    ASSERT_EQ(200, up.status) << up.body;
    EXPECT_EQ(1u, since(afterCopy).first.size()) << "metadata and content: one change";
    std::string afterUpload = since(afterCopy).second;
    ASSERT_EQ(200, send("POST", "/drive/v2/files/" + twins + "/trash", "").status);
    auto [trashed, afterTrash] = since(afterUpload);
    // Both lists are sorted because the order of the changes made by one request is no part of
    // what is tested.
    std::sort(trashed.begin(), trashed.end());
    std::vector<std::pair<std::string, bool>> expected = {
        {twins, false}, {below[0], false}, {below[1], false}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, trashed) << "what lies below a trashed folder changes with it";
    // Emptying the trash removes the folder and the two entries below it, and each gives a change
    // of its own marked as deleted.
    ASSERT_EQ(204, call("DELETE", "/drive/v2/files/trash").status);
    auto [emptied, ignored] = since(afterTrash);
    EXPECT_EQ(3u, emptied.size());
    for (const auto& [fileId, deleted] : emptied) EXPECT_TRUE(deleted) << fileId;
}

TEST_F(Emu, ChangePagesFollowTokensThatNeverExpire) {
    start();
    std::string from = nlohmann::json::parse(get("/drive/v2/changes/startPageToken").body)
                           .value("startPageToken", "");
    std::vector<std::string> made;
    // 25 entries made and one removed are 26 changes, so pages of ten come out as 10, 10 and 6.
    for (int i = 0; i < 25; ++i)
        made.push_back(emulator->state().add("c" + std::to_string(i), "text/plain", "", "c"));
    emulator->state().remove(made[3]);
    auto page = [&](const std::string& token, const std::string& extra = "") {
        HttpReply r = get("/drive/v2/changes?maxResults=10&pageToken=" + token + extra);
        EXPECT_EQ(200, r.status) << r.body;
        return nlohmann::json::parse(r.body);
    };
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    std::string token = from;
    for (;;) {
        auto j = page(token);
        sizes.push_back(j["items"].size());
        for (const auto& item : j["items"]) seen.push_back(item["fileId"]);
        // A page carries either nextPageToken, when more follows, or newStartPageToken, when it is
        // the last; never both. The last one points one past the newest change.
        if (!j.contains("nextPageToken")) {
            EXPECT_FALSE(j.contains("nextLink"));
            EXPECT_EQ(std::to_string(emulator->state().largestChangeId() + 1),
                      j["newStartPageToken"]);
            break;
        }
        EXPECT_FALSE(j.contains("newStartPageToken"));
        token = j["nextPageToken"];
    }
    EXPECT_EQ((std::vector<size_t>{10, 10, 6}), sizes);
    // The feed lists the entries in the order they were made and then the removed one a second
    // time, for its deletion.
    std::vector<std::string> expected = made;
    expected.push_back(made[3]); // the deletion
    EXPECT_EQ(expected, seen);
    // The first token still gives the first page; deletions can be left out.
    EXPECT_EQ(made[0], page(from)["items"][0]["fileId"]);
    // Twenty past the first token leaves six changes: the last five entries and the deletion.
    // Leaving deletions out gives the five.
    auto withoutDeleted = page(std::to_string(std::stoll(from) + 20), "&includeDeleted=false");
    EXPECT_EQ(5u, withoutDeleted["items"].size());
    for (const auto& item : withoutDeleted["items"]) EXPECT_FALSE(item["deleted"].get<bool>());
    // The fourth change is that of making the removed entry. It stays in its place in the feed,
    // but it tells what is true now, so it is shown as deleted.
    EXPECT_EQ(made[3], page(from)["items"][3]["fileId"]);
    EXPECT_TRUE(page(from)["items"][3]["deleted"].get<bool>()) << "the file is gone";
    // One change by its id; tokens that are no change ids.
    HttpReply one = get("/drive/v2/changes/" + from);
    EXPECT_EQ(200, one.status);
    EXPECT_EQ(made[0], nlohmann::json::parse(one.body)["fileId"]);
    // A well-formed id with no change behind it is not found, while a page token that is no
    // number, or is 0, is a bad request, since change ids start at 1.
    EXPECT_EQ(404, get("/drive/v2/changes/999999").status);
    EXPECT_EQ(400, get("/drive/v2/changes?pageToken=abc").status);
    EXPECT_EQ(400, get("/drive/v2/changes?pageToken=0").status);
    // Pages hold at most 1000 changes.
    for (int i = 0; i < 1100; ++i) emulator->state().add("m", "text/plain", "", "");
    auto big = nlohmann::json::parse(get("/drive/v2/changes?maxResults=5000&pageToken=1").body);
    EXPECT_EQ(1000u, big["items"].size());
    // The page was cut at changes 1 to 1000, so the next one starts at 1001.
    EXPECT_EQ("1001", big["nextPageToken"]);
}

// What a test stages through the admin call is what the API answers.
TEST_F(Emu, AdminPatchStagesAnyResourceMember) {
    start();
    std::string plan = idOf("Project plan"), readme = idOf("Readme.txt");
    // Sent without any token: this fixture sets no admin token, so the admin paths are open to it.
    auto stage = [&](const std::string& id, const std::string& body) {
        return httpRequest("PATCH", base + "/_admin/files/" + id, {}, &body);
    };
    // The rows share two files and what they stage adds up, so each check looks only at the
    // members of its own row. exportLinks is replaced as a whole, null removes a member, and a
    // member the emulator does not know is put last. Title, type and trashed are the file's own:
    // changing the type to a document also changes which links it has.
    struct Case {
        const char* what;
        std::string id, body;
        std::function<void(const nlohmann::ordered_json& file)> check;
    } cases[] = {
        {"export links replaced whole", plan,
         R"({"exportLinks": {"text/plain": "http://elsewhere.invalid/plan.txt"}})",
         [](const auto& f) {
             EXPECT_EQ(1u, f["exportLinks"].size());
             EXPECT_EQ("http://elsewhere.invalid/plan.txt", f["exportLinks"]["text/plain"]);
         }},
        {"a member left out", readme, R"({"downloadUrl": null, "md5Checksum": null})",
         [](const auto& f) {
             EXPECT_FALSE(f.contains("downloadUrl"));
             EXPECT_FALSE(f.contains("md5Checksum"));
             EXPECT_TRUE(f.contains("fileSize"));
         }},
        {"a size on a document", plan, R"({"fileSize": "4321"})",
         [](const auto& f) { EXPECT_EQ("4321", f["fileSize"]); }},
        {"a member the emulator never sends, at the end", readme, R"({"folderColorRgb": "#ff0"})",
         [](const auto& f) { EXPECT_EQ("folderColorRgb", keysOf(f).back()); }},
        {"title and type change the file itself", readme,
         R"({"title": "Now a document", "mimeType": "application/vnd.google-apps.document"})",
         [](const auto& f) {
             EXPECT_EQ("Now a document", f["title"]);
             EXPECT_TRUE(f.contains("exportLinks"));
             EXPECT_FALSE(f.contains("webContentLink")) << "no longer stored content";
         }},
        {"labels: trashed is the file's, the rest is staged", readme,
         R"({"labels": {"trashed": true, "hidden": true}})",
         [](const auto& f) {
             EXPECT_TRUE(f["labels"]["trashed"].template get<bool>());
             EXPECT_TRUE(f["labels"]["hidden"].template get<bool>());
             EXPECT_TRUE(f["labels"].contains("starred"));
         }},
        {"dates as given", plan,
         R"({"modifiedDate": "2010-01-01T00:00:00.000Z", "createdDate": "2009-01-01T00:00:00.000Z"})",
         [](const auto& f) {
             EXPECT_EQ("2010-01-01T00:00:00.000Z", f["modifiedDate"]);
             EXPECT_EQ("2009-01-01T00:00:00.000Z", f["createdDate"]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before each row, so that the check at the end of the loop can ask for exactly one
        // more change, however many members the row staged.
        int64_t changes = emulator->state().largestChangeId();
        HttpReply staged = stage(c.id, c.body);
        ASSERT_EQ(200, staged.status) << staged.body;
        c.check(nlohmann::ordered_json::parse(staged.body));
        // The same check runs on the reply of the admin call and on a later request to the API,
        // which shows that the staged members are kept and not just echoed.
        HttpReply got = get("/drive/v2/files/" + c.id);
        c.check(nlohmann::ordered_json::parse(got.body));
        EXPECT_EQ(changes + 1, emulator->state().largestChangeId()) << "the feed shows it";
    }
    // The state follows the members that are the file's own.
    auto file = emulator->state().get(readme);
    // Members that belong to the file must have reached the state itself, so that queries and
    // listings by title or trash follow them too.
    EXPECT_EQ("Now a document", file->title);
    EXPECT_TRUE(file->trashed);
    EXPECT_TRUE(file->isNative());
    EXPECT_EQ(404, stage("no-such-id", "{}").status);
    // A body that is no object, one that is no JSON and one with a member of the wrong type are
    // refused with 400; an unknown id gives 404 even with a valid body.
    EXPECT_EQ(400, stage(plan, "[1, 2]").status);
    EXPECT_EQ(400, stage(plan, "not json").status);
    EXPECT_EQ(400, stage(plan, R"({"title": 5})").status);
    EXPECT_EQ(400, stage(plan, R"({"labels": {"trashed": "yes"}})").status);
}

// The demo drive holds a document of each kind, with export links as the
// service gives them, each serving its format.
TEST_F(Emu, DemoDocumentsOfEachKindExport) {
    start();
    // PK followed by 3 and 4 is how a ZIP file begins, and the docx, xlsx, pptx and odt family are
    // ZIP containers. The length 4 is given so that exactly these bytes are taken. The drawing's
    // first format is SVG, which begins as XML.
    struct Case {
        const char* title;
        std::string mimeType, linkPath; // linkPath: before the id
        std::vector<std::string> formats;
        std::string magic; // the first format's first bytes
    } cases[] = {
        {"Project plan",
         emu::kDocumentMime,
         "/feeds/download/documents/export/Export?id=",
         {"docx", "odt", "pdf", "txt", "html", "rtf"},
         std::string("PK\x03\x04", 4)},
        {"Budget",
         emu::kSpreadsheetMime,
         "/feeds/download/spreadsheets/Export?key=",
         {"xlsx", "ods", "csv", "pdf"},
         std::string("PK\x03\x04", 4)},
        {"Slides",
         emu::kPresentationMime,
         "/feeds/download/presentations/Export?id=",
         {"pptx", "odp", "pdf", "txt"},
         std::string("PK\x03\x04", 4)},
        {"Diagram",
         emu::kDrawingMime,
         "/feeds/download/drawings/Export?id=",
         {"svg", "png", "pdf", "jpeg"},
         "<?xml"},
        {"Survey",
         emu::kFormMime,
         "/feeds/download/forms/Export?id=",
         {"zip"},
         std::string("PK\x03\x04", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string id = idOf(c.title);
        auto file = nlohmann::ordered_json::parse(get("/drive/v2/files/" + id).body);
        EXPECT_EQ(c.mimeType, file["mimeType"]);
        EXPECT_EQ(idOf("Documents"), file["parents"][0]["id"]);
        EXPECT_FALSE(file.contains("fileSize"));
        std::vector<std::string> formats;
        for (const auto& [mime, link] : file["exportLinks"].items()) {
            std::string url = link;
            // Everything up to exportFormat= is fixed by the kind of document and its id, so what
            // is left of the link is the name of the format. The parameter for the id is key for
            // spreadsheets and id for the others.
            std::string prefix = base + c.linkPath + id + "&exportFormat=";
            ASSERT_EQ(0u, url.find(prefix)) << url;
            formats.push_back(url.substr(prefix.size()));
            HttpReply r = get(url.substr(base.size()));
            EXPECT_EQ(200, r.status) << url;
            EXPECT_EQ(mime, r.headers["content-type"].substr(0, mime.size()));
            // The format was added just above, so a size of 1 means the first link; only that one
            // has its bytes compared with magic.
            if (formats.size() == 1) {
                EXPECT_EQ(0u, r.body.find(c.magic)) << url;
            }
        }
        // The order counts as well as the names, which works because the file was parsed as
        // ordered_json.
        EXPECT_EQ(c.formats, formats);
    }
}

TEST_F(Emu, ExportSizesAreForDocumentsOnly) {
    start();
    emu::DriveState& drive = emulator->state();
    EXPECT_FALSE(drive.setExportBytes(idOf("Readme.txt"), 100)) << "a stored file exports nothing";
    // One below kEndlessExport is refused too, so a negative number is not simply taken as a size.
    // The refusals must leave the stored value at 0, which is checked before a valid size is set.
    EXPECT_FALSE(drive.setExportBytes(idOf("Memo"), emu::kEndlessExport - 1));
    EXPECT_FALSE(drive.setExportBytes("no-such-id", 100));
    EXPECT_EQ(0, drive.get(idOf("Memo"))->exportBytes);
    EXPECT_TRUE(drive.setExportBytes(idOf("Memo"), 100));
    EXPECT_EQ(100, drive.get(idOf("Memo"))->exportBytes);
}
} // namespace

namespace {

TEST(EmuState, KeptInAFolderAcrossRestarts) {
    // mkdtemp writes the name it chose over the six X, so it needs an array it may change and not
    // a string literal.
    char pattern[] = "/tmp/cirrusvol-state-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string id;
    int64_t changes = 0;
    {
        // The block ends the first emulator before the second one opens the same folder, as a
        // restart would.
        emu::EmulatorOptions o;
        o.seed = "empty";
        o.stateFolder = folder;
        emu::Emulator e(o);
        std::string error;
        ASSERT_TRUE(e.start(error)) << error;
        id = e.state().add("kept.txt", "text/plain", "", "kept bytes");
        // The two empty optionals leave the other members as they are, so this is a plain rename.
        // With the entry's creation it makes the two changes expected below.
        e.state().update(id, std::string("renamed.txt"), std::nullopt, std::nullopt);
        changes = e.state().largestChangeId();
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
    // One entry and no more: the second emulator has the default seed, and its demo data would
    // show here if it were added to a kept state.
    EXPECT_EQ(1u, e.state().summary().size());
    EXPECT_EQ(2, changes);
    EXPECT_EQ(changes, e.state().largestChangeId()) << "change tokens outlive a restart";
    // Change 2 is the rename, so asking from 2 has to begin with this entry. at throws on an empty
    // list, where an index would read past the end.
    EXPECT_EQ(id, e.state().changesFrom(2, 10).at(0).fileId);
    std::filesystem::remove_all(folder);
}

// An emulator on a kept state, started again as often as a test asks, on the
// port of its first start.
class KeptEmulator {
  public:
    explicit KeptEmulator(const std::string& folder, std::string seed = "empty") {
        options_.stateFolder = folder;
        options_.seed = std::move(seed);
    }
    emu::Emulator& start() {
        // The old emulator has to be gone before the new one is built. Assigning alone would
        // construct the new one first, and two would share the folder and the port for a moment.
        emulator_.reset();
        emulator_ = std::make_unique<emu::Emulator>(options_);
        std::string error;
        EXPECT_TRUE(emulator_->start(error)) << error;
        // The port the first start was given is kept for later ones, so the emulator's address is
        // the same after a restart, as it would be for a client that stays up.
        options_.port = emulator_->port();
        return *emulator_;
    }
    // Destroys the emulator, so the operators below must not be used again until start has run.
    void stop() { emulator_.reset(); }
    emu::Emulator& operator*() { return *emulator_; }
    emu::Emulator* operator->() { return emulator_.get(); }
    // POSTs form to the token endpoint with the client's credentials.
    HttpReply tokenRequest(const std::string& form) {
        // The caller gives the grant and its code or token already escaped; the client's
        // credentials are added here for each request.
        std::string body = form + "&client_id=" + urlEscape(options_.clientId) +
                           "&client_secret=" + urlEscape(options_.clientSecret);
        return httpRequest("POST", emulator_->baseUrl() + "/o/oauth2/token", {}, &body);
    }
    int about(const std::string& token) {
        return httpRequest("GET", emulator_->baseUrl() + "/drive/v2/about",
                           {"Authorization: Bearer " + token})
            .status;
    }

  private:
    emu::EmulatorOptions options_;
    std::unique_ptr<emu::Emulator> emulator_;
};

// A mount signed in before its server restarts goes on with its tokens: live
// access tokens stay good for the rest of their life, refresh tokens and used
// codes stay as they were, revoked grants stay revoked.
TEST(EmuState, SignInOutlivesARestart) {
    TempDir folder;
    KeptEmulator e(folder.path());
    e.start();
    // Signs in completely and returns the code with both tokens. It is run twice, so that one
    // grant can be revoked while the other shows what must survive.
    auto signIn = [&] {
        std::string code = e->issueCode();
        HttpReply r = e.tokenRequest("grant_type=authorization_code&code=" + urlEscape(code));
        EXPECT_EQ(200, r.status) << r.body;
        auto tokens = nlohmann::json::parse(r.body, nullptr, false);
        return std::make_tuple(code, tokens.value("access_token", ""),
                               tokens.value("refresh_token", ""));
    };
    auto [code, access, refresh] = signIn();
    auto [revokedCode, revokedAccess, revokedRefresh] = signIn();
    // An access token that comes from no sign-in and a code that is left unused: both have to be
    // kept as well, although no client has exchanged them.
    std::string direct = e->issueAccessToken();
    std::string unused = e->issueCode();
    // The refresh token is revoked, and the access token from the same sign-in has to stop working
    // with it, which is checked after the restart.
    std::string revoke = "token=" + urlEscape(revokedRefresh);
    ASSERT_EQ(200, httpRequest("POST", e->baseUrl() + "/o/oauth2/revoke", {}, &revoke).status);

    e.stop();
    e.start();
    // If the drawing of codes began again from the same point after a restart, the first new one
    // would equal the first old one.
    EXPECT_NE(code, e->issueCode()) << "what is drawn after a restart is new";
    EXPECT_EQ(200, e.about(access)) << "an access token outlives the restart";
    EXPECT_EQ(200, e.about(direct));
    EXPECT_EQ(401, e.about(revokedAccess));
    std::string info = "access_token=" + urlEscape(access);
    HttpReply left = httpRequest("POST", e->baseUrl() + "/oauth2/v1/tokeninfo", {}, &info);
    ASSERT_EQ(200, left.status) << left.body;
    int64_t seconds = nlohmann::json::parse(left.body)["expires_in"];
    // A token lives 3600 seconds by default. More than 3500 allows the test 100 seconds to get
    // here, and at most 3600 shows that the restart did not give it a longer life.
    EXPECT_GT(seconds, 3500) << "the token keeps the rest of its life";
    EXPECT_LE(seconds, 3600);
    EXPECT_EQ("offline", nlohmann::json::parse(left.body)["access_type"]);

    HttpReply refreshed =
        e.tokenRequest("grant_type=refresh_token&refresh_token=" + urlEscape(refresh));
    ASSERT_EQ(200, refreshed.status) << refreshed.body;
    std::string fresh = nlohmann::json::parse(refreshed.body)["access_token"];
    EXPECT_EQ(200, e.about(fresh));
    // The token of the refresh must differ from the ones handed out before the restart, the
    // revoked one included; otherwise a revoked token could come back to life.
    for (const std::string& earlier : {access, revokedAccess, direct})
        EXPECT_NE(earlier, fresh) << "tokens drawn after a restart are new ones";
    EXPECT_EQ(400,
              e.tokenRequest("grant_type=refresh_token&refresh_token=" + urlEscape(revokedRefresh))
                  .status);
    EXPECT_EQ(400, e.tokenRequest("grant_type=authorization_code&code=" + urlEscape(code)).status)
        << "a used code stays used";
    EXPECT_EQ(200, e.tokenRequest("grant_type=authorization_code&code=" + urlEscape(unused)).status)
        << "a code not used yet stays good";
    struct stat st;
    ASSERT_EQ(0, stat((folder / "signin.json").c_str(), &st));
    // The mask 0777 takes away the bits for the file type, leaving the permissions: read and write
    // for the owner and nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the tokens are for the owner only";
}

// A document's own export formats (the demo's "Memo" offers only text) stay
// its own across a restart: it keeps its name and its one export.
TEST(EmuState, DocumentExportFormatsOutliveARestart) {
    TempDir folder;
    KeptEmulator e(folder.path(), "demo");
    // Finds the document by title again and asks with a fresh token each time, so the same
    // function works before and after the restart.
    auto exports = [&] {
        std::string id;
        for (const auto& f : e->state().summary())
            if (f.title == "Memo") id = f.id;
        HttpReply r = httpRequest("GET", e->baseUrl() + "/drive/v2/files/" + id,
                                  {"Authorization: Bearer " + e->issueAccessToken()});
        auto file = nlohmann::json::parse(r.body);
        std::vector<std::string> types;
        for (const auto& [type, link] : file["exportLinks"].items()) types.push_back(type);
        return types;
    };
    e.start();
    std::vector<std::string> before = exports();
    // Compared with the expected format first; two empty lists would also be equal after the
    // restart.
    EXPECT_EQ((std::vector<std::string>{"text/plain"}), before);
    e.stop();
    e.start();
    EXPECT_EQ(before, exports());
}

// Each mutation appends one line to the journal and writes the content it
// brings, and nothing else; the journal is folded into the snapshot once it
// outgrows its bound, and content of old revisions goes.
TEST(EmuState, MutationsAppendToTheJournal) {
    TempDir folder;
    std::string error;
    // Counts lines, which is the number of changes not yet in the snapshot. A missing journal
    // cannot be read and counts as 0.
    auto lines = [&] {
        std::ifstream in(folder / "state.journal");
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) ++n;
        return n;
    };
    auto blobs = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "blobs"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> ids;
    {
        emu::DriveState drive;
        // The bound of 8000 bytes is small enough for the test to reach with a few dozen changes.
        ASSERT_TRUE(drive.persistIn(folder.path(), error, 8000)) << error;
        struct stat before;
        ASSERT_EQ(0, stat((folder / "state.json").c_str(), &before));
        // Ten entries, one new content and one removal make twelve mutations, and so twelve lines,
        // still below the bound.
        for (int i = 0; i < 10; ++i)
            ids.push_back(drive.add("f" + std::to_string(i), "text/plain", "", "content"));
        ASSERT_TRUE(drive.setContent(ids[0], "second revision"));
        ASSERT_TRUE(drive.remove(ids[1]));
        struct stat after;
        ASSERT_EQ(0, stat((folder / "state.json").c_str(), &after));
        // Equal inodes rule out a new file put in place of the old one, and equal sizes a snapshot
        // that grew where it was.
        EXPECT_EQ(before.st_ino, after.st_ino) << "the snapshot is not written again";
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(12u, lines()) << "one line a mutation";
        // A content file is named by the entry's id and its revision. The first entry has moved to
        // revision 2 and its first content is gone; the removed entry has no file; the other eight
        // are at revision 1.
        std::vector<std::string> expected = {ids[0] + ".2"};
        for (int i = 2; i < 10; ++i) expected.push_back(ids[i] + ".1");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, blobs()) << "the content of each entry's revision, and no other";
        // Past 8000 bytes of journal the snapshot takes it all in.
        for (int i = 10; i < 40; ++i)
            ids.push_back(drive.add("f" + std::to_string(i), "text/plain", "", "content"));
        // Thirty more entries on top of twelve lines would be 42 if nothing had been folded. Fewer
        // than 30 means that the snapshot took the journal in on the way, and the snapshot is
        // larger for it.
        EXPECT_LT(lines(), 30u);
        ASSERT_EQ(0, stat((folder / "state.json").c_str(), &after));
        EXPECT_GT(after.st_size, before.st_size);
    }
    emu::DriveState again;
    ASSERT_TRUE(again.persistIn(folder.path(), error)) << error;
    // Forty entries were made and one removed. The number of changes is 12 + 30 = 42, whichever
    // part of them came from the snapshot and which from the journal.
    EXPECT_EQ(39u, again.summary().size());
    EXPECT_EQ("second revision", again.get(ids[0])->content());
    EXPECT_FALSE(again.exists(ids[1]));
    EXPECT_EQ("content", again.get(ids.back())->content());
    EXPECT_EQ(42, again.largestChangeId());
    EXPECT_EQ(0u, lines()) << "a start folds the journal into the snapshot";
}

// A crash in the middle of a journal write cuts its last line: that change
// alone is lost, and the journal goes on after it. Any other unreadable line
// is refused, naming it.
TEST(EmuState, ACutLastLineOfTheJournalIsDropped) {
    // damage gets the journal in two pieces, the earlier lines and the last one, and returns the
    // text to write back. Half a line cannot be read and costs its entry, leaving two of three. A
    // line that lacks just its newline is complete and is kept. In the third row a broken line is
    // put first, with good ones after it, so it cannot be a cut ending.
    struct Case {
        const char* name;
        std::function<std::string(const std::string&, const std::string&)>
            damage; // (earlier lines, last)
        bool starts;
        size_t entries; // kept of the three written
    } cases[] = {
        {"last line cut in half",
         [](const std::string& head, const std::string& last) {
             return head + last.substr(0, last.size() / 2);
         },
         true, 2},
        {"last line whole but for its newline",
         [](const std::string& head, const std::string& last) {
             return head + last.substr(0, last.size() - 1);
         },
         true, 3},
        {"a line in the middle unreadable",
         [](const std::string& head, const std::string& last) {
             return "{\"journalSeq\": 1, \"files\n" + head + last;
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::string error;
        std::vector<std::string> ids;
        {
            emu::DriveState drive;
            ASSERT_TRUE(drive.persistIn(folder.path(), error)) << error;
            for (const char* name : {"a", "b", "c"})
                ids.push_back(drive.add(name, "text/plain", "", name));
        }
        std::ifstream in(folder / "state.journal");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The text ends with a newline, so the search starts one character before it and finds the
        // end of the line before; the last line begins just after that. Had there been a single
        // line, npos + 1 would wrap to 0, the start of the text.
        size_t last = text.rfind('\n', text.size() - 2) + 1;
        // The temporary stream is closed at the end of this statement, so the damaged text is on
        // disk before the folder is opened again.
        std::ofstream(folder / "state.journal", std::ios::trunc)
            << c.damage(text.substr(0, last), text.substr(last));
        // An optional lets the test put a new state in the place of the old one: emplace destroys
        // the one it holds before it builds the next, as a restart does.
        std::optional<emu::DriveState> drive(std::in_place);
        bool started = drive->persistIn(folder.path(), error);
        ASSERT_EQ(c.starts, started) << error;
        if (!started) {
            EXPECT_NE(std::string::npos, error.find("line 1")) << error;
            continue;
        }
        EXPECT_EQ(c.entries, drive->summary().size());
        EXPECT_EQ(static_cast<int64_t>(c.entries), drive->largestChangeId());
        for (size_t i = 0; i < c.entries; ++i) EXPECT_EQ(ids[i], drive->summary()[i].id);
        // A new change written straight behind a cut line would join it and be unreadable too.
        // Adding one and opening the folder once more shows that the journal was put in order
        // first.
        std::string later = drive->add("d", "text/plain", "", "d");
        drive.emplace();
        ASSERT_TRUE(drive->persistIn(folder.path(), error)) << error;
        EXPECT_TRUE(drive->exists(later)) << "what follows the cut line is kept";
        EXPECT_EQ(c.entries + 1, drive->summary().size());
    }
}

// The settings folder holds the client secret and a one-time code: only its
// owner may read them, also where an earlier run left the files readable.
TEST(EmuClientSettings, FilesAreForTheOwnerOnly) {
    TempDir folder;
    // The file is made beforehand and readable for everyone, because a mode given on opening
    // applies only to files that are created by it. An existing one keeps its mode unless it is
    // changed or the file replaced.
    std::ofstream(folder / "cirrusvol.conf") << "left by an earlier run\n";
    ASSERT_EQ(0, chmod((folder / "cirrusvol.conf").c_str(), 0644));
    // Never started: writing the settings needs no running server.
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
    // The old text must be gone entirely, not merely followed by the new settings.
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
    // The value runs from the end of the key to the end of its line. The test reads it from the
    // file because the address to use is whatever the configuration says, as it is for the client.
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
    // The wrong address is tried first. It is refused without using up the code, so the exchange
    // below with the configured one still succeeds; in the other order the second would fail for
    // being a repeat.
    HttpReply other = exchange("urn:ietf:wg:oauth:2.0:oob");
    EXPECT_EQ(400, other.status);
    EXPECT_EQ(200, exchange(redirect).status);
}

// With an admin token, every admin path answers 401 to a request that does not
// carry it, changes nothing, and the API goes on as before; the token is
// written, for its owner only, beside the client settings.
TEST(EmuAdminToken, TheAdminPathsWantTheToken) {
    TempDir folder;
    emu::EmulatorOptions options;
    options.adminToken = emu::newAdminToken();
    // Two draws differ, so the token is not a fixed value.
    ASSERT_NE(options.adminToken, emu::newAdminToken());
    emu::Emulator e(options);
    std::string error;
    ASSERT_TRUE(e.start(error)) << error;
    ASSERT_TRUE(e.writeClientSettings(folder.path(), error)) << error;
    std::ifstream tokenFile(folder / emu::kAdminTokenFileName);
    std::string written;
    std::getline(tokenFile, written);
    EXPECT_EQ(options.adminToken, written);
    struct stat st;
    ASSERT_EQ(0, stat((folder / emu::kAdminTokenFileName).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    const std::string fault = R"({"path": "/drive/v2/about", "status": 500})";
    std::string wrong = options.adminToken;
    // The same length and all but the last character right: a comparison that looked at the start
    // alone or at the length would let it through. The choice between x and y makes sure that the
    // character really changes.
    wrong.back() = wrong.back() == 'x' ? 'y' : 'x';
    // The last path does not exist and still answers 401, so the token is asked for before the
    // path is looked up. A null body makes a POST without one.
    struct Case {
        const char* method;
        const char* path;
        const std::string* body;
    } calls[] = {{"GET", "/_admin/state", nullptr},  {"GET", "/_admin/requests", nullptr},
                 {"POST", "/_admin/codes", nullptr}, {"POST", "/_admin/tokens", nullptr},
                 {"POST", "/_admin/faults", &fault}, {"GET", "/_admin/nothing-here", nullptr}};
    for (const Case& c : calls) {
        SCOPED_TRACE(c.path);
        // No header, a token that is wrong in its last character, an empty one, and the right
        // token in the wrong header. The first element names its type so that the compiler can
        // tell what the list holds.
        for (const std::vector<std::string>& headers :
             {std::vector<std::string>{},
              {std::string(emu::kAdminTokenHeader) + ": " + wrong},
              {std::string(emu::kAdminTokenHeader) + ": "},
              {"Authorization: Bearer " + options.adminToken}}) {
            HttpReply r = httpRequest(c.method, e.baseUrl() + c.path, headers, c.body);
            EXPECT_EQ(401, r.status) << (headers.empty() ? "no header" : headers[0]);
            // A refusal must not carry what was asked for: neither an access token, which these
            // paths could mint, nor the client's secret.
            EXPECT_EQ(std::string::npos, r.body.find("ya29.")) << r.body;
            EXPECT_EQ(std::string::npos, r.body.find(e.options().clientSecret)) << r.body;
        }
    }
    std::string token = e.issueAccessToken();
    // One of the refused calls tried to make this very path answer 500, so a 200 shows that it had
    // no effect.
    EXPECT_EQ(
        200, httpRequest("GET", e.baseUrl() + "/drive/v2/about", {"Authorization: Bearer " + token})
                 .status)
        << "no fault was added, and the API wants no admin token";
    // Uses the token as read back from the file, which is how a separate program would get it.
    HttpReply allowed = httpRequest("GET", e.baseUrl() + "/_admin/state",
                                    {std::string(emu::kAdminTokenHeader) + ": " + written});
    EXPECT_EQ(200, allowed.status);
    EXPECT_NE(std::string::npos, allowed.body.find("\"files\""));
}

// A GET of path on socket fd with token, kept alive.
bool sendGet(int fd, const std::string& path, const std::string& token) {
    // HTTP/1.1 keeps a connection open unless told otherwise, so no header is needed for that. The
    // empty line ends the request.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n";
    // A failed or partly sent request both give false; the caller asserts on it.
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// True once the peer of fd has ended the connection (what was sent before is
// read and dropped), waiting up to seconds.
bool endedWithin(int fd, int seconds) {
    timeval limit{seconds, 0};
    // With this limit recv stops waiting and fails with EAGAIN or EWOULDBLOCK, which the loop
    // below reads as a connection that is still open.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close. Any other error, such as a reset, also means that the connection
        // has ended; running out of time and being interrupted by a signal do not.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

TEST_F(Emu, AStallEndsWithItsClientAndAStopEndsEveryConnection) {
    start();
    emu::Fault stall;
    stall.kind = emu::Fault::Stall;
    stall.pattern = "/drive/v2/about";
    // 0 keeps the fault in force beyond one request; it is needed twice, for the client that gives
    // up and for the stop. Ten minutes of stall are far longer than any wait in this test, so an
    // early end must come from the closed connection or the stop.
    stall.times = 0;
    stall.stallMs = 600000;
    emulator->addFault(stall);
    auto answeredAbout = [&] {
        for (const emu::RequestRecord& r : emulator->requests())
            if (r.path == "/drive/v2/about") return true;
        return false;
    };
    // A client that gives up on a stalled request: the request runs on at once
    // (it is in the log, which takes a request once answered), its thread free.
    int gone = ConnectToLoopback(emulator->port());
    // Sent on a bare socket, since the test has to close the connection itself while the answer is
    // still outstanding.
    ASSERT_TRUE(gone >= 0 && sendGet(gone, "/drive/v2/about", token));
    // Gives the request time to arrive and to stall; without the wait the check that nothing is
    // logged yet could pass before the server had seen it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answeredAbout()) << "stalled while its client waits";
    close(gone);
    bool answered = false;
    // Up to ten seconds in steps of a tenth, so the test goes on as soon as the log shows the
    // request.
    for (int i = 0; i < 100 && !answered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answered = answeredAbout();
    }
    EXPECT_TRUE(answered) << "the stall outlived its client";
    // A stop with a connection kept alive after its answer and a stall under
    // way: both end at once, and so does the stop.
    int kept = ConnectToLoopback(emulator->port());
    ASSERT_TRUE(kept >= 0 && sendGet(kept, "/drive/v2/files/root", token));
    char first[16];
    // The first bytes of the answer prove that the request was served, so the connection is now
    // idle and kept alive, a different state from the stalled one below.
    ASSERT_GT(recv(kept, first, sizeof first, 0), 0);
    int stalled = ConnectToLoopback(emulator->port());
    ASSERT_TRUE(stalled >= 0 && sendGet(stalled, "/drive/v2/about", token));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // stop runs on a thread of its own so that the test can watch both connections while it works.
    // The checks up to join are EXPECT and not ASSERT: leaving the function with the thread not
    // joined would end the program.
    std::thread stopping([&] { emulator->stop(); });
    EXPECT_TRUE(endedWithin(kept, 20)) << "the kept connection ends";
    EXPECT_TRUE(endedWithin(stalled, 20)) << "the stalled request ends";
    stopping.join();
    close(kept);
    close(stalled);
}

TEST(EmuTls, TheCertificatesFolderGoesWithTheEmulator) {
    // Declared outside the loop so that the given folder is still there when the second round
    // looks at it.
    TempDir given;
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "a folder of its own" : "a folder given");
        emu::EmulatorOptions options;
        options.tls = true;
        if (!own) options.tlsFolder = given.path();
        emu::Emulator e(options);
        std::string error;
        ASSERT_TRUE(e.start(error)) << error;
        // Taken while the emulator runs, as the folder is found from the path of its CA file.
        // After stop, a folder the emulator made for itself must be gone, and one given to it must
        // remain.
        std::filesystem::path folder = std::filesystem::path(e.caFile()).parent_path();
        ASSERT_TRUE(std::filesystem::exists(e.caFile()));
        e.stop();
        EXPECT_EQ(!own, std::filesystem::exists(folder));
    }
}

} // namespace
