// Sign-in against the emulator over HTTPS with verification on, using only a
// settings folder and a configuration file.
#include "platform/dos_time.h"
#include "support/drive_fixture.h"
#include "support/http_client.h"
#include "support/request_log.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SignIn : public ::testing::Test {
  protected:
    SignIn() : f(tlsOptions()) {}
    static emu::EmulatorOptions tlsOptions() {
        emu::EmulatorOptions o;
        o.tls = true;
        return o;
    }
    std::unique_ptr<cGoogleDriveHandler> handler() {
        auto h = std::make_unique<cGoogleDriveHandler>(f.config);
        h->init();
        return h;
    }
    size_t tokenRequests() {
        return requestsTo(f.emulator, "/o/oauth2/token").size() +
               requestsTo(f.emulator, "/oauth2/v1/tokeninfo").size();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& v : f.requesters->shown()) out.push_back(v.text);
        return out;
    }
    // A refresh token from a code exchange made outside the handler.
    std::string refreshToken() {
        const auto& o = f.emulator.options();
        std::string body =
            "code=" + urlEscape(f.emulator.issueCode()) + "&client_id=" + urlEscape(o.clientId) +
            "&client_secret=" + urlEscape(o.clientSecret) + "&grant_type=authorization_code";
        HttpReply r = httpRequest("POST", f.emulator.baseUrl() + "/o/oauth2/token", {}, &body,
                                  f.emulator.caFile());
        return nlohmann::json::parse(r.body)["refresh_token"];
    }
    DriveFixture f;
};

TEST_F(SignIn, FirstLoginStoresBothTokensThenValidatesOnce) {
    std::string code = readFile(f.settings / "google_drive_client_code");
    ASSERT_EQ('\n', code.back()) << "the code file ends in a line end";
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ((std::vector<std::string>{"POST /o/oauth2/token", "POST /oauth2/v1/tokeninfo"}),
              requestLines(f.emulator, WithQuery::No));
    std::string access = readFile(f.settings / "google_drive_access_token");
    std::string refresh = readFile(f.settings / "google_drive_refresh_token");
    EXPECT_STREQ(access.c_str(), h->accessToken);
    EXPECT_EQ(0u, access.find("ya29.")) << "exactly the token text";
    EXPECT_EQ(0u, refresh.find("1/"));
    for (const char* name : {"google_drive_access_token", "google_drive_refresh_token"}) {
        struct stat st;
        ASSERT_EQ(0, stat((f.settings / name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(f.settings / "google_drive_client_code"));
    EXPECT_GT(h->expiry, secondsClock());
}

TEST_F(SignIn, StoredValidTokenNeedsOneRequest) {
    std::ofstream(f.settings / "google_drive_access_token") << f.emulator.issueAccessToken();
    std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    EXPECT_EQ(1u, tokenRequests());
}

TEST_F(SignIn, StoredExpiredTokenIsRefreshedAndValidated) {
    std::ofstream(f.settings / "google_drive_access_token") << "ya29.expired+token/with=odd&chars";
    std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    EXPECT_EQ((std::vector<std::string>{"POST /oauth2/v1/tokeninfo", "POST /o/oauth2/token",
                                        "POST /oauth2/v1/tokeninfo"}),
              requestLines(f.emulator, WithQuery::No));
    std::string access = readFile(f.settings / "google_drive_access_token");
    EXPECT_NE("ya29.expired+token/with=odd&chars", access);
    EXPECT_STREQ(access.c_str(), h->accessToken);
}

TEST_F(SignIn, NoClientCodeShowsTheMessageAndSendsNothing) {
    std::filesystem::remove(f.settings / "google_drive_client_code");
    std::ofstream(f.settings / "google_drive_access_token") << f.emulator.issueAccessToken();
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_FALSE(h->authorised);
    EXPECT_EQ(0u, tokenRequests());
    EXPECT_EQ((std::vector<std::string>{"cGoogleDriveHandler::auth() no client code found"}),
              messages());
    auto shown = f.requesters->shown();
    EXPECT_EQ("Error", shown[0].title);
    EXPECT_EQ((std::vector<std::string>{"Ok"}), shown[0].buttons);
}

TEST_F(SignIn, RefusedRefreshShowsBothMessagesInOrder) {
    std::ofstream(f.settings / "google_drive_access_token") << "ya29.unknown";
    std::ofstream(f.settings / "google_drive_refresh_token") << "1/refused";
    auto h = handler();
    h->auth(false);
    EXPECT_FALSE(h->authorised);
    auto shown = messages();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(0u, shown[0].find(
                      "cGoogleDriveHandler::auth() failed\n{\n  \"error\" : \"invalid_grant\""));
    EXPECT_EQ(0u, shown[1].find("cGoogleDriveHandler::auth() invalid token\n"));
    EXPECT_FALSE(h->isAuthorised());
}

TEST_F(SignIn, AnEmptyTokenCheckReplySignsNobodyIn) {
    emu::Fault empty;
    empty.kind = emu::Fault::Empty;
    empty.status = 200;
    empty.pattern = "/oauth2/v1/tokeninfo";
    empty.times = 0;
    f.emulator.addFault(empty);
    struct Case {
        const char* name;
        bool storedTokens; // else the first login exchanges the client code
        size_t messages;   // the held token's check, then the final one
    } cases[] = {{"first login", false, 1}, {"stored tokens", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedTokens) {
            std::ofstream(f.settings / "google_drive_access_token")
                << f.emulator.issueAccessToken();
            std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
        }
        size_t before = messages().size();
        auto h = handler();
        h->auth(false);
        EXPECT_FALSE(h->authorised);
        auto shown = messages();
        ASSERT_EQ(before + c.messages, shown.size());
        for (const std::string& text : std::vector(shown.begin() + before, shown.end()))
            EXPECT_EQ(0u, text.find("cGoogleDriveHandler::auth() curl_easy_perform() failed: the "
                                    "reply was empty"))
                << text;
    }
}

TEST_F(SignIn, RefreshHappensAtExpiryAndNotOneSecondBefore) {
    int64_t now = 1500000000;
    SetDateStampClock([&now] {
        return DateStamp{static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400 / 60),
                         static_cast<LONG>(now % 60 * 50)};
    });
    auto h = handler();
    h->auth(false);
    ASSERT_TRUE(h->authorised);
    EXPECT_EQ(now + h->expiresIn, h->expiry);
    EXPECT_GT(h->expiresIn, 3500);
    f.emulator.clearRequests();
    now = h->expiry - 1;
    EXPECT_TRUE(h->isAuthorised());
    EXPECT_EQ(0u, tokenRequests());
    now = h->expiry;
    EXPECT_TRUE(h->isAuthorised());
    EXPECT_GE(tokenRequests(), 1u);
    EXPECT_EQ(now + h->expiresIn, h->expiry);
    SetDateStampClock(nullptr);
}

TEST_F(SignIn, CloudOperationsWhileSignedOutMakeNoRequest) {
    auto h = handler();
    f.emulator.clearRequests();
    CloudNode node;
    cBuffer buffer;
    uint8_t bytes[4];
    EXPECT_FALSE(h->listFolder(cString("root")));
    EXPECT_FALSE(h->about());
    EXPECT_FALSE(h->createEntry(&node));
    EXPECT_FALSE(h->updateEntry(&node, kUpdateTitle | kUpdateParent));
    EXPECT_FALSE(h->upload(&node, &buffer));
    EXPECT_FALSE(h->downloadRange(cString("x"), 0, 4, bytes));
    EXPECT_FALSE(h->downloadToBuffer(cString("x"), &node, &buffer));
    EXPECT_TRUE(f.emulator.requests().empty());
}

TEST(SignInTls, AnUntrustedServerFailsTheTransfer) {
    emu::EmulatorOptions o;
    o.tls = true;
    DriveFixture f(o);
    InstallationConfig config = f.config;
    config.caFile.clear(); // verification stays on: the test CA is unknown
    cGoogleDriveHandler h(config);
    h.init();
    h.auth(false);
    EXPECT_FALSE(h.authorised);
    auto shown = f.requesters->shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(0u, shown[0].text.find("cGoogleDriveHandler::auth() curl_easy_perform() failed: "));
}

} // namespace
