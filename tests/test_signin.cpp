// Sign-in against the emulator over HTTPS with verification on, using only a
// settings folder and a configuration file.
#include "base/log.h"
#include "fuse/errno_map.h"
#include "platform/dos_time.h"
#include "support/drive_fixture.h"
#include "support/http_client.h"
#include "support/request_log.h"
#include "support/text_sink.h"

#include <cerrno>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

// Reads the whole file byte for byte, so a line end or a stray carriage return stays visible to
// the checks. A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each test gets a new emulator serving TLS and a new settings folder, both held by f. The tests
// arrange the token files first, then make a handler and call auth() on it, because auth() works
// from what the folder holds at that moment.
class SignIn : public ::testing::Test {
  protected:
    SignIn() : f(tlsOptions()) {}
    // Static because it runs while f is being constructed, before the fixture has any usable
    // members.
    static emu::EmulatorOptions tlsOptions() {
        emu::EmulatorOptions o;
        o.tls = true;
        return o;
    }
    // Stops after init(), so a test can still clear the request log, or leave the handler signed
    // out, before it decides to call auth().
    std::unique_ptr<cGoogleDriveHandler> handler() {
        auto h = f.makeHandler();
        h->init();
        return h;
    }
    // Adds the requests for both sign-in paths, the exchange or refresh of tokens and the check of
    // one, so a count of 1 rules out a second request of either kind.
    size_t tokenRequests() {
        return requestsTo(f.emulator, "/o/oauth2/token").size() +
               requestsTo(f.emulator, "/oauth2/v1/tokeninfo").size();
    }
    // Keeps the order in which the requesters were shown, which the test of a refused refresh
    // depends on.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& v : f.requesters->shown()) out.push_back(v.text);
        return out;
    }
    // A refresh token from a code exchange made outside the handler.
    std::string refreshToken() {
        // Trades a newly issued code for tokens directly over HTTPS, trusting the emulator's own
        // certificate file. The emulator records this request too, so tests that count requests
        // must clear the log after calling it.
        const auto& o = f.emulator.options();
        std::string body =
            "code=" + urlEscape(f.emulator.issueCode()) + "&client_id=" + urlEscape(o.clientId) +
            "&client_secret=" + urlEscape(o.clientSecret) + "&grant_type=authorization_code";
        HttpReply r = httpRequest("POST", f.emulator.baseUrl() + "/o/oauth2/token", {}, &body,
                                  f.emulator.caFile());
        // A reply that is not JSON, or that has no refresh_token, makes the JSON library throw, so
        // a failed exchange ends the test here and doesn't write a useless token file.
        return nlohmann::json::parse(r.body)["refresh_token"];
    }
    DriveFixture f;
};

// Only the client code is in the settings folder at the start, so auth() has to exchange it, store
// what comes back and then have the new access token checked.
TEST_F(SignIn, FirstLoginStoresBothTokensThenValidatesOnce) {
    std::string code = readFile(f.settings / "google_drive_client_code");
    // Makes sure the case really covers a code file with a line end, which must not get in the way
    // of the login.
    ASSERT_EQ('\n', code.back()) << "the code file ends in a line end";
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    EXPECT_TRUE(messages().empty());
    // Compares the complete list in order: one exchange, then one check. A repeated check or an
    // additional refresh would make the list longer and fail.
    EXPECT_EQ((std::vector<std::string>{"POST /o/oauth2/token", "POST /oauth2/v1/tokeninfo"}),
              requestLines(f.emulator, WithQuery::No));
    std::string access = readFile(f.settings / "google_drive_access_token");
    std::string refresh = readFile(f.settings / "google_drive_refresh_token");
    // The file is read raw, so a line end written after the token would make it differ from the
    // string the handler holds in memory.
    EXPECT_STREQ(access.c_str(), h->accessToken);
    // A find() result of 0 means the text starts with the prefix; a token preceded by anything
    // else would give a larger position.
    EXPECT_EQ(0u, access.find("ya29.")) << "exactly the token text";
    EXPECT_EQ(0u, refresh.find("1/"));
    // The mask 0777 drops the file type bits and leaves the permissions. 0600 lets the owner read
    // and write and gives group and others nothing, as both files hold credentials.
    for (const char* name : {"google_drive_access_token", "google_drive_refresh_token"}) {
        struct stat st;
        ASSERT_EQ(0, stat((f.settings / name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    // The code file has to survive the login: without it a later auth() stops with an error even
    // when an access token is stored, as NoClientCodeShowsTheMessageAndSendsNothing shows.
    EXPECT_TRUE(std::filesystem::exists(f.settings / "google_drive_client_code"));
    EXPECT_GT(h->expiry, secondsClock());
}

TEST_F(SignIn, StoredValidTokenNeedsOneRequest) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // token is on disk before the handler looks for it.
    std::ofstream(f.settings / "google_drive_access_token") << f.emulator.issueAccessToken();
    std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
    // refreshToken() has just posted to the token path. Without this the count below would be 2,
    // one exchange and one check, instead of 1.
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    EXPECT_EQ(1u, tokenRequests());
}

TEST_F(SignIn, StoredExpiredTokenIsRefreshedAndValidated) {
    // The token contains +, = and &, which have meanings of their own in a form body, so it must
    // be escaped to arrive as one value.
    std::ofstream(f.settings / "google_drive_access_token") << "ya29.expired+token/with=odd&chars";
    std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_TRUE(h->authorised);
    // The stored token is checked first and refused, the refresh token then buys a new one, and
    // that one is checked as well before the handler counts as signed in.
    EXPECT_EQ((std::vector<std::string>{"POST /oauth2/v1/tokeninfo", "POST /o/oauth2/token",
                                        "POST /oauth2/v1/tokeninfo"}),
              requestLines(f.emulator, WithQuery::No));
    // The replacement must reach both places: the file, for the next start, and the handler's
    // memory, for the requests that follow. Comparing the two shows they hold the same token.
    std::string access = readFile(f.settings / "google_drive_access_token");
    EXPECT_NE("ya29.expired+token/with=odd&chars", access);
    EXPECT_STREQ(access.c_str(), h->accessToken);
}

TEST_F(SignIn, NoClientCodeShowsTheMessageAndSendsNothing) {
    std::filesystem::remove(f.settings / "google_drive_client_code");
    // A good access token is present on purpose: the missing client code must stop the sign-in
    // even though the token alone would pass a check.
    std::ofstream(f.settings / "google_drive_access_token") << f.emulator.issueAccessToken();
    f.emulator.clearRequests();
    auto h = handler();
    h->auth(false);
    EXPECT_FALSE(h->authorised);
    EXPECT_EQ(0u, tokenRequests());
    EXPECT_EQ((std::vector<std::string>{"cGoogleDriveHandler::auth() no client code found"}),
              messages());
    // The same requester again, this time for its title and its single button, which messages()
    // leaves out.
    auto shown = f.requesters->shown();
    EXPECT_EQ("Error", shown[0].title);
    EXPECT_EQ((std::vector<std::string>{"Ok"}), shown[0].buttons);
}

TEST_F(SignIn, RefusedRefreshShowsBothMessagesInOrder) {
    // Neither token is known to the emulator, so the check of the access token fails and so does
    // the refresh that follows it.
    std::ofstream(f.settings / "google_drive_access_token") << "ya29.unknown";
    std::ofstream(f.settings / "google_drive_refresh_token") << "1/refused";
    auto h = handler();
    h->auth(false);
    EXPECT_FALSE(h->authorised);
    auto shown = messages();
    // Stops the test here if the number is wrong, because the lines below index both entries.
    ASSERT_EQ(2u, shown.size());
    // The first message carries the server's answer to the refresh and the second comes from the
    // token check that still fails afterwards. Both are compared by their start, leaving the rest
    // of the server's text open.
    EXPECT_EQ(0u, shown[0].find(
                      "cGoogleDriveHandler::auth() failed\n{\n  \"error\" : \"invalid_grant\""));
    EXPECT_EQ(0u, shown[1].find("cGoogleDriveHandler::auth() invalid token\n"));
    // Asking again must not turn the refused sign-in into a valid one.
    EXPECT_FALSE(h->isAuthorised());
}

TEST_F(SignIn, AnEmptyTokenCheckReplySignsNobodyIn) {
    // A reply with status 200 and no body looks like success by its status alone. The handler has
    // to treat the missing body as a failure, or it would accept a token that nobody confirmed.
    emu::Fault empty;
    empty.kind = emu::Fault::Empty;
    empty.status = 200;
    empty.pattern = "/oauth2/v1/tokeninfo";
    // The one fault has to last for the checks of both cases below: one in the first and two in
    // the second.
    empty.times = 0;
    f.emulator.addFault(empty);
    struct Case {
        const char* name;
        bool storedTokens; // else the first login exchanges the client code
        size_t messages;   // the held token's check, then the final one
    } cases[] = {{"first login", false, 1}, {"stored tokens", true, 2}};
    // The order matters: the case without stored tokens runs first, since the other one writes
    // token files into the settings folder they share.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedTokens) {
            std::ofstream(f.settings / "google_drive_access_token")
                << f.emulator.issueAccessToken();
            std::ofstream(f.settings / "google_drive_refresh_token") << refreshToken();
        }
        // Shown messages pile up over the cases, so each case looks just at what it added. The
        // first goes from 0 to 1, the second from 1 to 3.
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
    // Splits the seconds into days, minutes of the day and ticks of 1/50 second. 1500000000
    // becomes day 17361, minute 160, tick 0. The lambda holds now by reference, so assigning to
    // now later moves the handler's clock without any waiting.
    SetDateStampClock([&now] {
        return DateStamp{static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400 / 60),
                         static_cast<LONG>(now % 60 * 50)};
    });
    auto h = handler();
    h->auth(false);
    ASSERT_TRUE(h->authorised);
    // The expiry is the time of the sign-in plus the lifetime the server gave, measured on the
    // made-up clock.
    EXPECT_EQ(now + h->expiresIn, h->expiry);
    EXPECT_GT(h->expiresIn, 3500);
    f.emulator.clearRequests();
    // One second before the expiry the token still counts as good, and isAuthorised() answers from
    // what it holds without asking the server.
    now = h->expiry - 1;
    EXPECT_TRUE(h->isAuthorised());
    EXPECT_EQ(0u, tokenRequests());
    // At the exact second of expiry the token is already too old, so the comparison must include
    // equality. The call renews it and still returns true.
    now = h->expiry;
    EXPECT_TRUE(h->isAuthorised());
    EXPECT_GE(tokenRequests(), 1u);
    // The new lifetime counts from the moment of the renewal, not from the old sign-in.
    EXPECT_EQ(now + h->expiresIn, h->expiry);
    // The clock is shared by the whole process and the lambda refers to the local now, so it has
    // to be taken out before now goes out of scope.
    SetDateStampClock(nullptr);
}

TEST_F(SignIn, CloudOperationsWhileSignedOutMakeNoRequest) {
    // init() has run but auth() has not, so the handler has its configuration and no sign-in.
    auto h = handler();
    f.emulator.clearRequests();
    CloudNode node;
    cBuffer buffer;
    TextSink sink;
    uint8_t bytes[4];
    EXPECT_FALSE(h->listFolder(cString("root")));
    EXPECT_FALSE(h->about());
    EXPECT_FALSE(h->createEntry(&node));
    EXPECT_FALSE(h->updateEntry(&node, kUpdateTitle | kUpdateParent));
    EXPECT_FALSE(h->upload(&node, &buffer));
    EXPECT_FALSE(h->downloadRange(cString("x"), 0, 4, bytes));
    EXPECT_FALSE(h->downloadExport(cString("x"), &node, sink));
    // Looks at all recorded requests, not just the token ones: a refused operation must neither
    // reach the drive nor start a sign-in of its own.
    EXPECT_TRUE(f.emulator.requests().empty());
}

// The grant revoked while mounted: the log says what to do, once; every call
// fails with EACCES; a new login (new token files in the settings folder) is
// taken up by the next call after the retry interval, without a remount.
TEST_F(SignIn, ALostSignInIsToldOnceAndALoginBringsItBack) {
    // Time stands still until now is changed, so the calls below all fall within one retry
    // interval however long they really take.
    int64_t now = 1500000000;
    SetDateStampClock([&now] {
        return DateStamp{static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400 / 60),
                         static_cast<LONG>(now % 60 * 50)};
    });
    TempDir logs;
    std::string error;
    ASSERT_TRUE(SetLogFile(logs / "log", error)) << error;
    DosDevice& dos = f.mount();
    // Read after the mount, so this is the token the mounted handler is working with and the one
    // to revoke.
    std::string refresh = readFile(f.settings / "google_drive_refresh_token");
    std::string form = "token=" + urlEscape(refresh);
    httpRequest("POST", f.emulator.baseUrl() + "/o/oauth2/revoke", {}, &form, f.emulator.caFile());
    // Each entry returns the second result of its DOS call, the error code, which the loop
    // translates to an errno value. The calls cover a read, a change and a repeat, as they must
    // all fail alike.
    struct {
        const char* name;
        std::function<intptr_t()> run;
    } calls[] = {
        {"a folder not yet listed",
         [&] { return dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK).res2; }},
        {"mkdir", [&] { return dos.CreateDir(0, "New").res2; }},
        {"again, within the retry interval",
         [&] { return dos.Lock(0, "Photos", SHARED_LOCK).res2; }},
    };
    for (const auto& c : calls)
        EXPECT_EQ(EACCES, DosErrorToErrno(static_cast<LONG>(c.run()))) << c.name;
    // `cirrusvol login` stores new tokens.
    {
        // A new refresh token next to a useless access token: the handler can come back only by
        // reading the new file and refreshing, not by reusing what it had in memory.
        std::ofstream(f.settings / "google_drive_refresh_token", std::ios::trunc) << refreshToken();
        std::ofstream(f.settings / "google_drive_access_token", std::ios::trunc) << "stale";
    }
    EXPECT_EQ(EACCES, DosErrorToErrno(static_cast<LONG>(dos.Lock(0, "Photos", SHARED_LOCK).res2)))
        << "not tried again before the interval";
    // Moves the clock past the retry interval, so the next call is allowed to try the sign-in
    // again.
    now += 11;
    DosReply back = dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK);
    EXPECT_TRUE(back.ok()) << back.res2;
    // Gives the lock back before the device is taken down below.
    if (back.ok()) dos.UnLock(static_cast<BPTR>(back.res1));
    // The device goes first, so whatever it logs while closing still lands in the file. Then
    // logging returns to standard error, and the file is read after that.
    f.device.reset();
    SetLogToStandardError();
    SetDateStampClock(nullptr);
    std::string log = readFile(logs / "log");
    // Counts how often the advice was logged. The first search wants the full text with the
    // command to run; later ones start one character further on and accept the shorter beginning,
    // so a second notice worded differently would be counted too.
    size_t told = 0;
    for (size_t at = log.find("the drive refused the sign-in: run `cirrusvol login`");
         at != std::string::npos; at = log.find("the drive refused the sign-in", at + 1))
        told++;
    EXPECT_EQ(1u, told) << log;
    EXPECT_NE(std::string::npos, log.find("signed in to the drive again")) << log;
}

TEST(SignInTls, AnUntrustedServerFailsTheTransfer) {
    emu::EmulatorOptions o;
    o.tls = true;
    DriveFixture f(o);
    // A copy, so the fixture's own configuration keeps the certificate file.
    InstallationConfig config = f.config;
    config.caFile.clear(); // verification stays on: the test CA is unknown
    cGoogleDriveHandler h(config);
    h.init();
    h.auth(false);
    EXPECT_FALSE(h.authorised);
    auto shown = f.requesters->shown();
    ASSERT_FALSE(shown.empty());
    // Compares the start only, because the reason after the colon comes from libcurl and can
    // differ between TLS libraries.
    EXPECT_EQ(0u, shown[0].text.find("cGoogleDriveHandler::auth() curl_easy_perform() failed: "));
}

// A sign-in peer on 127.0.0.1 that records every form it is sent and answers
// each path from a script (in order; "{}" when the script has run out).
class FormRecorder {
  public:
    using Form = std::map<std::string, std::string>;
    // One request as the tests compare it: the path and the form fields after decoding.
    struct Received {
        std::string path;
        Form form;
    };
    FormRecorder() {
        // The pattern matches any path, so a request to an unexpected address is recorded as well
        // and shows up in the comparison. This runs on the server's threads while the test thread
        // calls answer() and received(), hence the lock.
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock_);
            httplib::Params params;
            // Undoes the form's escaping, so the tests compare the values the server would see and
            // not one particular way of encoding them.
            httplib::detail::parse_query_text(req.body, params);
            Form form;
            for (const auto& [name, value] : params) form[name] = value;
            received_.push_back({req.path, form});
            std::string body = "{}";
            // A path without a script gets an empty queue here and is answered with the default
            // body.
            auto& script = answers_[req.path];
            if (!script.empty()) {
                body = script.front();
                script.pop_front();
            }
            res.set_content(body, "application/json");
        });
        // Binding comes before the thread starts, so the port is known and base() is usable as
        // soon as the constructor returns. A free port chosen by the system keeps parallel runs
        // apart.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FormRecorder() {
        // stop() makes the listening call return, which lets the join finish. Joining first would
        // wait forever.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Answers queue up per path: two for the token check are given in the order they were added,
    // whatever is asked of other paths in between.
    void answer(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> guard(lock_);
        answers_[path].push_back(body);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the server may
    // still be adding requests.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards answers_ and received_, the two members the server's threads share with the test.
    std::mutex lock_;
    std::map<std::string, std::deque<std::string>> answers_;
    std::vector<Received> received_;
};

// The handler signing in from a settings folder of its own, against a
// FormRecorder that each case starts.
class SignInForms : public ::testing::Test {
  protected:
    // Sends the settings folder and the requesters of the whole process to this fixture's own
    // objects. The secret holds a space, &, = and %, so a form that leaves out the escaping
    // arrives with a different value or with more fields.
    SignInForms() {
        MapSettingsFolder(settings.path());
        SetRequesterBackend(requesters);
        config.clientId = "client-id-0001.apps.example.invalid";
        config.clientSecret = "made-up secret&=%";
        config.apiKey = "made-up-key";
    }
    // Detaches the backend before the fixture and its requesters go away, so the next test doesn't
    // inherit them.
    ~SignInForms() override { SetRequesterBackend(nullptr); }
    void write(const char* name, const std::string& content) {
        std::ofstream(settings / name, std::ios::binary) << content;
    }
    // A back-end on config whose retries wait on made-up time.
    std::unique_ptr<cGoogleDriveHandler> signIn() {
        auto h = std::make_unique<cGoogleDriveHandler>(config);
        // Changes a copy of the current settings and puts it back, so the other HTTP settings stay
        // as they were. It must happen before auth(), which already sends requests.
        HttpSettings http = h->http.settings();
        http.environment = std::make_shared<VirtualTime>();
        h->http.setSettings(http);
        h->init();
        h->auth(false);
        return h;
    }
    std::vector<RequesterView> shown() { return requesters->shown(); }

    static constexpr const char* kToken = "/o/oauth2/token";
    static constexpr const char* kTokenInfo = "/oauth2/v1/tokeninfo";
    static constexpr const char* kValid = "{\"expires_in\": 3599}";
    static constexpr const char* kInvalid = "{\"error\": \"invalid_token\"}";
    TempDir settings;
    InstallationConfig config;
    std::shared_ptr<ScriptedRequesters> requesters = std::make_shared<ScriptedRequesters>();
};

TEST_F(SignInForms, EachFormCarriesExactlyItsMembers) {
    using Form = FormRecorder::Form;
    // The expected form of the code exchange. The scope is a placeholder, as the real one depends
    // on the host, which is not known until a recorder is running.
    const Form exchange = {{"code", "4/one-time code"},
                           {"redirect_uri", config.redirectUri},
                           {"client_id", config.clientId},
                           {"scope", "(the Drive scope)"},
                           {"client_secret", config.clientSecret},
                           {"grant_type", "authorization_code"}};
    const Form refresh = {{"client_secret", config.clientSecret},
                          {"grant_type", "refresh_token"},
                          {"refresh_token", "1/stored"},
                          {"client_id", config.clientId}};
    // One row lists the files to start from, the scripted answers and the requests expected in
    // order. An access token file of one character is not taken as a token, yet the check is still
    // sent, with an empty value, and its refusal leads to the refresh.
    struct Case {
        const char* what;
        const char *codeFile, *accessFile, *refreshFile; // nullptr: no such file
        std::vector<std::pair<const char*, const char*>> answers;
        std::vector<std::pair<const char*, Form>> forms;
    } cases[] = {
        {"first login, the code ending in CR LF",
         "4/one-time code\r\n",
         nullptr,
         nullptr,
         {{kToken, "{\"access_token\": \"ya29.first\", \"expires_in\": 3600, \"refresh_token\": "
                   "\"1/first\"}"},
          {kTokenInfo, kValid}},
         {{kToken, exchange}, {kTokenInfo, {{"access_token", "ya29.first"}}}}},
        {"first login, the code ending in CR",
         "4/one-time code\r",
         nullptr,
         nullptr,
         {{kToken, "{\"access_token\": \"ya29.first\", \"expires_in\": 3600, \"refresh_token\": "
                   "\"1/first\"}"},
          {kTokenInfo, kValid}},
         {{kToken, exchange}, {kTokenInfo, {{"access_token", "ya29.first"}}}}},
        {"held token refused, then refreshed",
         "4/old code\n",
         "ya29.old",
         "1/stored",
         {{kTokenInfo, kInvalid},
          {kToken, "{\"access_token\": \"ya29.new\", \"expires_in\": 3600}"},
          {kTokenInfo, kValid}},
         {{kTokenInfo, {{"access_token", "ya29.old"}}},
          {kToken, refresh},
          {kTokenInfo, {{"access_token", "ya29.new"}}}}},
        {"a one-character access token file counts as none",
         "4/old code\n",
         "x",
         "1/stored",
         {{kTokenInfo, kInvalid},
          {kToken, "{\"access_token\": \"ya29.new\", \"expires_in\": 3600}"},
          {kTokenInfo, kValid}},
         {{kTokenInfo, {{"access_token", ""}}},
          {kToken, refresh},
          {kTokenInfo, {{"access_token", "ya29.new"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormRecorder recorder;
        // Every recorder listens on a port of its own, so both hosts are set anew for each case,
        // before signIn() builds a handler from config.
        config.apiHost = config.accountsHost = recorder.base();
        // The cases share one settings folder, and a successful login leaves token files there
        // that would turn the next first login into a refresh.
        for (const char* name : {kClientCodeFileName, kAccessTokenFileName, kRefreshTokenFileName})
            std::filesystem::remove(settings / name);
        write(kClientCodeFileName, c.codeFile);
        if (c.accessFile) write(kAccessTokenFileName, c.accessFile);
        if (c.refreshFile) write(kRefreshTokenFileName, c.refreshFile);
        for (const auto& [path, body] : c.answers) recorder.answer(path, body);
        auto h = signIn();
        EXPECT_TRUE(h->authorised);
        auto received = recorder.received();
        // Must hold before the loop, which uses the index of a received request to look into the
        // expected list.
        ASSERT_EQ(c.forms.size(), received.size());
        for (size_t i = 0; i < received.size(); ++i) {
            EXPECT_EQ(c.forms[i].first, received[i].path) << i;
            FormRecorder::Form want = c.forms[i].second;
            if (want.count("scope")) want["scope"] = DriveScope(config); // names the API host
            // Whole maps are compared, so a missing, a changed and an additional field all fail
            // the case.
            EXPECT_EQ(want, received[i].form) << i;
        }
    }
    EXPECT_TRUE(shown().empty());
}

TEST_F(SignInForms, FailuresShowTheirMessageWithTheServerTextAsItIs) {
    // The text is full of format directives. If it were passed to a printf-style function as the
    // format, it would come out altered and no longer match.
    const std::string refusal =
        "{\"error\": \"invalid_grant\", \"error_description\": \"100% %s%n\"}";
    struct Case {
        const char* what;
        const char* codeFile;
        std::vector<std::pair<const char*, std::string>> answers;
        std::string message; // the start of the one message shown
        // Tells how far the sign-in got: 0 without a usable code, 1 when the exchange is refused,
        // 2 when the token it gave fails its check. The last case also shows that a first login
        // doesn't go on to a refresh.
        size_t requests;
    } cases[] = {
        {"no client code", nullptr, {}, "cGoogleDriveHandler::auth() no client code found", 0},
        {"a one-character client code file",
         "4",
         {},
         "cGoogleDriveHandler::auth() no client code found",
         0},
        {"the code is refused",
         "4/code\n",
         {{kToken, refusal}},
         "cGoogleDriveHandler::auth() failed (first time login)\n" + refusal,
         1},
        {"the new token is refused",
         "4/code\n",
         {{kToken, "{\"access_token\": \"ya29.a\", \"refresh_token\": \"1/b\", \"expires_in\": 1}"},
          {kTokenInfo, "{\"error\": \"invalid_token\", \"error_description\": \"%s\"}"}},
         "cGoogleDriveHandler::auth() invalid token\n{\"error\": \"invalid_token\", "
         "\"error_description\": \"%s\"}",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormRecorder recorder;
        config.apiHost = config.accountsHost = recorder.base();
        std::filesystem::remove(settings / kClientCodeFileName);
        if (c.codeFile) write(kClientCodeFileName, c.codeFile);
        for (const auto& [path, body] : c.answers) recorder.answer(path, body);
        size_t before = shown().size();
        auto h = signIn();
        EXPECT_FALSE(h->authorised);
        EXPECT_EQ(c.requests, recorder.received().size());
        auto views = shown();
        // Exactly one requester more than before, so a failure is reported once and not again by a
        // later step.
        ASSERT_EQ(before + 1, views.size());
        EXPECT_EQ(0u, views.back().text.find(c.message)) << views.back().text;
        EXPECT_EQ("Error", views.back().title);
        EXPECT_EQ((std::vector<std::string>{"Ok"}), views.back().buttons);
    }
    // Nobody listening.
    config.apiHost = config.accountsHost = "http://127.0.0.1:1";
    // With a code in place the handler gets as far as connecting, and the failure comes from the
    // transfer rather than from a missing file.
    write(kClientCodeFileName, "4/code\n");
    auto h = signIn();
    EXPECT_FALSE(h->authorised);
    EXPECT_EQ(0u,
              shown().back().text.find("cGoogleDriveHandler::auth() curl_easy_perform() failed: "));
}

} // namespace
