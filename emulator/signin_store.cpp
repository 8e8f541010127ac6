/*
 * Keeps a service's sign-in tables in a JSON file across restarts. keepSignInIn takes
 * service.lock, fills the tables from the file if it opens, sets signInFile and saves at once.
 * saveSignInLocked does nothing until signInFile is set, so the load has to come first. Expiries
 * go through the wall clock on the way out and back to the steady clock on the way in.
 */
#include "signin_store.h"
#include "base/transfer_all.h"

#include "service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace emu {

namespace {
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

// An expiry on the steady clock as milliseconds of the wall clock, which
// outlives the process; and back.
int64_t wallMillis(Steady::time_point expiry) {
    // Only the time left carries over, since a steady clock reading means nothing to another
    // process. A token with 600 s left, loaded 100 s after the save, gets 500 s from the new now.
    auto wall =
        System::now() + std::chrono::duration_cast<System::duration>(expiry - Steady::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}
Steady::time_point steadyExpiry(int64_t millis) {
    auto wall = System::time_point(std::chrono::milliseconds(millis));
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(wall - System::now());
}

ojson tables(const Service& service) {
    ojson j = {{"starts", service.signInStarts}, {"consentGiven", service.consentGiven}};
    j["codes"] = ojson::object();
    for (const auto& [code, c] : service.codes)
        j["codes"][code] = {{"live", c.live},
                            {"redirectUri", c.redirectUri},
                            {"scope", c.scope},
                            {"offline", c.offline},
                            {"codeChallenge", c.codeChallenge}};
    j["refreshTokens"] = ojson::object();
    for (const auto& [token, scope] : service.refreshTokens) j["refreshTokens"][token] = scope;
    j["accessTokens"] = ojson::object();
    for (const auto& [token, grant] : service.accessTokens)
        j["accessTokens"][token] = {{"expiresAt", wallMillis(grant.expiry)},
                                    {"refreshToken", grant.refreshToken},
                                    {"scope", grant.scope}};
    return j;
}

// The object under key, or an empty one (a reference: items() must not
// outlive what it walks).
const ojson& object(const ojson& j, const char* key) {
    static const ojson none = ojson::object();
    // A missing key and one that holds no object both read as an empty table, so load's loops skip
    // them. contains comes first because a const lookup needs the key to exist.
    return j.contains(key) && j[key].is_object() ? j[key] : none;
}

void load(Service& service, const ojson& j) {
    // The first run saves 0, the next loads it as 1, then 2, and so on. This count goes into the
    // seed below, which is what makes each restart's seed differ.
    service.signInStarts = j.value("starts", int64_t(0)) + 1;
    service.consentGiven = j.value("consentGiven", false);
    for (const auto& [code, c] : object(j, "codes").items()) {
        SignInCode& into = service.codes[code];
        // An entry without its flag counts as already used, so a code is not revived by accident.
        into.live = c.value("live", false);
        into.redirectUri = c.value("redirectUri", "");
        into.scope = c.value("scope", kDriveScope);
        into.offline = c.value("offline", true);
        into.codeChallenge = c.value("codeChallenge", "");
    }
    for (const auto& [token, scope] : object(j, "refreshTokens").items())
        if (scope.is_string()) service.refreshTokens[token] = scope.get<std::string>();
    // Without expiresAt the expiry is the 1970 epoch, long past, so the save that follows in
    // keepSignInIn drops the token.
    for (const auto& [token, g] : object(j, "accessTokens").items())
        service.accessTokens[token] = {steadyExpiry(g.value("expiresAt", int64_t(0))),
                                       g.value("refreshToken", ""), g.value("scope", kDriveScope)};
    // Tokens drawn after a restart differ from those drawn before it.
    service.rng.seed(service.rng() + static_cast<uint64_t>(service.signInStarts));
}
} // namespace

bool keepSignInIn(Service& service, const std::string& folder, std::string& error) {
    std::string path = folder + "/signin.json";
    std::lock_guard<std::mutex> guard(service.lock);
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), {});
        ojson j = ojson::parse(text, nullptr, false);
        // Parsing reports bad text as a discarded value instead of throwing. Returning here leaves
        // signInFile empty, so no later save overwrites the file.
        if (j.is_discarded() || !j.is_object()) {
            error = "sign-in file " + path + " is not readable";
            return false;
        }
        load(service, j);
    }
    service.signInFile = path;
    // Stores the raised start count even if no sign-in follows before the next restart.
    saveSignInLocked(service);
    return true;
}

void saveSignInLocked(Service& service) {
    if (service.signInFile.empty()) return;
    auto now = Steady::now();
    for (auto it = service.accessTokens.begin(); it != service.accessTokens.end();)
        it = it->second.expiry <= now ? service.accessTokens.erase(it) : std::next(it);
    std::string text = tables(service).dump(1);
    std::string temporary = service.signInFile + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && WriteAll(fd, text);
    // close stands first so that it runs even after a failed write; its own failure counts too.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    // The rename happens only after a full write, so a failed one leaves the previous file in
    // place. The tables in memory stay in use either way.
    if (!ok || std::rename(temporary.c_str(), service.signInFile.c_str()) != 0)
        std::fprintf(stderr, "cirrusvol-emulator: cannot write %s: %s\n",
                     service.signInFile.c_str(), std::strerror(errno));
}

} // namespace emu
