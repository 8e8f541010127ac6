/*
 * Holds what the emulator's request handlers share: sign-in codes, access tokens, scripted faults
 * and the request log, all guarded by one mutex, lock. Readers get copies, so they can walk them
 * without holding it. Methods whose names end in Locked expect the caller to hold it already. The
 * stop flag has a mutex of its own, so a paused answer does not block the rest.
 */
#include "service.h"

#include "faults.h"
#include "signin_store.h"
#include "text.h"
#include "tokens.h"

#include <httplib.h>

namespace emu {

// The other members read options, not opts, which has been moved from. A clock given in the
// options drives upload sessions and the limiter, while access tokens expire by the steady clock.
Service::Service(EmulatorOptions opts)
    : options(std::move(opts)),
      clock(options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); }),
      drive(options.idSeed), uploads(clock, std::chrono::seconds(options.uploadSessionLifetime)),
      limiter(clock, options.rateLimit) {
    for (const std::string& code : options.oneTimeCodes) codes[code] = SignInCode{};
}

std::string Service::baseUrl() const {
    return std::string(options.tls ? "https" : "http") + "://" + options.host + ":" +
           std::to_string(port);
}

ojson Service::resource(const DriveFile& file) const {
    return fileResource(file, drive.rootId(), Links{baseUrl()}, drive.userName, drive.userEmail);
}

std::string Service::issueCode(const SignInCode& bound) {
    std::lock_guard<std::mutex> guard(lock);
    std::string code = newToken(rng, kOneTimeCode);
    codes[code] = bound;
    saveSignInLocked(*this);
    return code;
}

std::string Service::issueAccessToken(const TokenShape& shape) {
    std::lock_guard<std::mutex> guard(lock);
    return newAccessTokenLocked(shape);
}

// Call with lock held: it touches rng and accessTokens, and taking the mutex again here would
// deadlock.
std::string Service::newAccessTokenLocked(const TokenShape& shape, const std::string& refreshToken,
                                          const std::string& scope) {
    std::string token = newToken(rng, shape);
    accessTokens[token] = {std::chrono::steady_clock::now() +
                               std::chrono::seconds(options.tokenLifetime),
                           refreshToken, scope};
    saveSignInLocked(*this);
    return token;
}

void Service::addFault(Fault fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back(std::move(fault));
}

bool Service::addFaults(const std::string& json, std::string& error) {
    std::vector<Fault> parsed;
    bool ok = parseFaults(json, parsed, error);
    // addFault locks for each fault, so lock must not be held here.
    for (Fault& fault : parsed) addFault(std::move(fault));
    return ok;
}

void Service::clearFaults() {
    std::lock_guard<std::mutex> guard(lock);
    faults.clear();
}

std::vector<Fault> Service::faultsNow() const {
    std::lock_guard<std::mutex> guard(lock);
    return faults;
}

std::vector<RequestRecord> Service::requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

void Service::clearRequests() {
    std::lock_guard<std::mutex> guard(lock);
    log.clear();
}

bool Service::liveAccessToken(const std::string& token) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = accessTokens.find(token);
    // An expired token stays in the map and is told from a live one only by this comparison.
    return it != accessTokens.end() && std::chrono::steady_clock::now() < it->second.expiry;
}

void Service::record(const httplib::Request& req, const httplib::Response& res) {
    RequestRecord entry;
    entry.method = req.method;
    entry.path = req.path;
    for (const auto& [k, v] : req.params)
        entry.query += (entry.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [k, v] : req.headers) {
        std::string value = v;
        // Keeps credentials in this header out of the log: "Bearer abc" becomes "Bearer ***", any
        // other scheme just "***".
        if (lower(k) == "authorization")
            value = value.rfind("Bearer ", 0) == 0 ? "Bearer ***" : "***";
        entry.headers.emplace_back(k, value);
    }
    entry.bodySize = req.body.size();
    // A prefix test, so a charset after the type is fine. Longer bodies are noted by bodySize
    // alone.
    if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) == 0 &&
        req.body.size() <= 65536)
        entry.jsonBody = req.body;
    entry.status = res.status;
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(std::move(entry));
}

void Service::setStopping(bool stopping) {
    {
        // Setting the flag under the mutex keeps pause from missing the wake-up between its check
        // and its wait.
        std::lock_guard<std::mutex> guard(stopLock_);
        stopping_ = stopping;
    }
    stopWake_.notify_all();
}

// True when the time has passed or gone reports true, false when stopping. gone runs with
// stopLock_ held, so it must not call setStopping or pause.
bool Service::pause(std::chrono::milliseconds ms, const std::function<bool()>& gone) {
    auto until = std::chrono::steady_clock::now() + ms;
    std::unique_lock<std::mutex> guard(stopLock_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        // Waits in steps of at most 50 ms so that gone is polled: 120 ms takes about 50, 50 and
        // 20.
        stopWake_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(
                                      until - now, std::chrono::milliseconds(50)));
        if (gone && gone()) return true;
    }
    return false;
}

} // namespace emu
