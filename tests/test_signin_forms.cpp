// The sign-in requests as forms: every member, in order, stated as data, for a
// first login, a refresh and the token checks; and what the settings files
// must hold to count (a one-character token file counts as missing, the client
// code ends at its first carriage return or line feed).
#include "support/drive_fixture.h"
#include "support/scripted_server.h"

#include <mutex>

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Undoes form encoding: a percent sign and two hex digits become one byte, a plus becomes a space.
// "4%2Fco%2Bde" gives "4/co+de". The bound on i asks for two characters after the percent sign, so
// one cut short at the end of the text, as in "a%2", is kept as it stands.
std::string decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Splits on & and on the first = of each member, and only then decodes, so an escaped & or =
// inside a value cannot split it: "client_secret=se%26cret" stays one member with the value
// "se&cret". The result is a list of pairs, not a map, so that order and repeated names survive
// for the comparison.
Form formOf(const std::string& body) {
    Form form;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string member = body.substr(start, end - start);
        size_t equals = member.find('=');
        // Without an = the whole member is the name, because substr accepts npos as a length, and
        // the value is empty.
        form.emplace_back(decoded(member.substr(0, equals)),
                          equals == std::string::npos ? "" : decoded(member.substr(equals + 1)));
        start = end + 1;
    }
    return form;
}

struct Request {
    std::string path;
    Form form;
    bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Request& r) {
    out << r.path << " {";
    for (const auto& [name, value] : r.form) out << " " << name << "=" << value;
    return out << " }";
}

TEST(SignInForms, EachRequestSendsItsMembersInOrder) {
    DriveFixture f;
    // Guards seen: the handler appends to it while answering, and the test body clears and reads
    // it.
    std::mutex lock;
    std::vector<Request> seen;
    ScriptedServer server([&](const httplib::Request& req, httplib::Response& res) {
        Form form = formOf(req.body);
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back({req.path, form});
        }
        std::string grant, access;
        for (const auto& [name, value] : form) {
            if (name == "grant_type") grant = value;
            if (name == "access_token") access = value;
        }
        // Answers by what the form holds, not by path. A token check has no grant_type, so it
        // falls to the last two branches, where only ya29.expired is turned down; that is what
        // drives the third case into its refresh.
        if (grant == "authorization_code")
            res.set_content(R"({"access_token": "ya29.new", "refresh_token": "1/new", )"
                            R"("expires_in": 3599})",
                            "application/json");
        else if (grant == "refresh_token")
            res.set_content(R"({"access_token": "ya29.refreshed", "expires_in": 3599})",
                            "application/json");
        else if (access == "ya29.expired") {
            res.status = 400;
            res.set_content(R"({"error": "invalid_token"})", "application/json");
        } else {
            res.set_content(R"({"expires_in": 3599})", "application/json");
        }
    });
    InstallationConfig config = f.config;
    config.apiHost = config.accountsHost = server.baseUrl();
    // The space and the & in these values must be escaped on the wire; sent raw, the & would make
    // formOf see an extra member.
    config.clientId = "id 1";
    config.clientSecret = "se&cret";
    config.redirectUri = "http://127.0.0.1:4242/";
    const std::string scope = server.baseUrl() + "/auth/drive";
    Form firstLogin = {{"code", "4/co+de"},          {"redirect_uri", "http://127.0.0.1:4242/"},
                       {"client_id", "id 1"},        {"scope", scope},
                       {"client_secret", "se&cret"}, {"grant_type", "authorization_code"}};
    struct Case {
        const char* name;
        const char* clientCode; // the file as written
        const char* access;     // nullptr: no file
        const char* refresh;
        std::vector<Request> requests;
    } cases[] = {
        {"a first login with a code cut at its carriage return",
         "4/co+de\r\nignored",
         nullptr,
         nullptr,
         {{"/o/oauth2/token", firstLogin},
          {"/oauth2/v1/tokeninfo", {{"access_token", "ya29.new"}}}}},
        {"a one-character token file counts as missing",
         "4/co+de\n",
         "x",
         nullptr,
         {{"/o/oauth2/token", firstLogin},
          {"/oauth2/v1/tokeninfo", {{"access_token", "ya29.new"}}}}},
        {"an expired token refreshed",
         "4/co+de",
         "ya29.expired",
         "1/held",
         {{"/oauth2/v1/tokeninfo", {{"access_token", "ya29.expired"}}},
          {"/o/oauth2/token",
           {{"client_secret", "se&cret"},
            {"grant_type", "refresh_token"},
            {"refresh_token", "1/held"},
            {"client_id", "id 1"}}},
          {"/oauth2/v1/tokeninfo", {{"access_token", "ya29.refreshed"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one settings folder, so tokens from the case before must go first.
        // Removing a file that isn't there is no error.
        std::filesystem::remove(f.settings / "google_drive_access_token");
        std::filesystem::remove(f.settings / "google_drive_refresh_token");
        // Binary mode keeps the carriage return and line feed as written on every platform. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // handler starts.
        std::ofstream(f.settings / "google_drive_client_code", std::ios::binary) << c.clientCode;
        if (c.access != nullptr)
            std::ofstream(f.settings / "google_drive_access_token") << c.access;
        if (c.refresh != nullptr)
            std::ofstream(f.settings / "google_drive_refresh_token") << c.refresh;
        {
            // Held only for the clear. The server's handler takes the same mutex, so keeping it
            // through auth would block the requests that auth makes.
            std::lock_guard<std::mutex> guard(lock);
            seen.clear();
        }
        cGoogleDriveHandler h(config);
        h.init();
        h.auth(false);
        EXPECT_TRUE(h.authorised);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(c.requests, seen);
    }
    EXPECT_TRUE(f.requesters->shown().empty());
}

} // namespace
