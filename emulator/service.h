#pragma once
// The state every route shares: the options, the drive, and the sign-in,
// paging, fault and request-log tables. One per emulator, owned by it; routes
// run on the server's worker threads, so the tables below lock are read and
// changed only while holding it.
#include "emulator.h"
#include "rate_limiter.h"
#include "render.h"
#include "upload_sessions.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace emu {

struct TokenShape;

// The scope a grant has when the consent named none (codes and tokens handed
// to tests directly).
inline constexpr char kDriveScope[] = "https://www.googleapis.com/auth/drive";

// A one-time code: good once, for the redirect URI of the consent that made it
// (any, or none, when it was handed out directly).
struct SignInCode {
    bool live = true;
    std::string redirectUri; // "": not bound to one
    std::string scope = kDriveScope;
    bool offline = true; // the exchange hands out a refresh token
    // The consent's S256 code_challenge: the exchange must bring its verifier.
    // "": the consent had none, and an exchange that brings a verifier is refused.
    std::string codeChallenge;
};

// A live access token: its expiry and the grant (refresh token) it came from.
struct AccessGrant {
    std::chrono::steady_clock::time_point expiry;
    std::string refreshToken; // "": none (handed out directly, or without offline access)
    std::string scope = kDriveScope;
};

struct Service {
    explicit Service(EmulatorOptions options);

    // scheme://host:port the clients reach; valid once start() has bound.
    std::string baseUrl() const;
    // file as the API answers it.
    ojson resource(const DriveFile& file) const;

    // Each of these takes lock.
    std::string issueCode(const SignInCode& code = {});
    std::string issueAccessToken(const TokenShape& shape);
    void addFault(Fault fault);
    // Adds the faults of a JSON object or list (see parseFaults); those before a
    // malformed entry are kept.
    bool addFaults(const std::string& json, std::string& error);
    void clearFaults();
    std::vector<Fault> faultsNow() const;
    std::vector<RequestRecord> requests() const;
    // True when token is an access token handed out and not yet expired.
    bool liveAccessToken(const std::string& token) const;
    void clearRequests();
    // Appends req and the answer in res to the log, token values masked.
    void record(const httplib::Request& req, const httplib::Response& res);

    // The caller holds lock: a fresh access token, live for the token lifetime,
    // of the grant refreshToken ("" for none) with scope.
    std::string newAccessTokenLocked(const TokenShape& shape, const std::string& refreshToken = "",
                                     const std::string& scope = kDriveScope);

    // The emulator stops (true): every pause ends at once, and none starts
    // again until it starts (false).
    void setStopping(bool stopping);
    // Holds the calling request's thread for ms (real time, as a slow server
    // does), less when the emulator stops or once gone() turns true (asked
    // every 50 ms): a stall ends with its client. False when the emulator
    // stops.
    bool pause(std::chrono::milliseconds ms, const std::function<bool()>& gone = {});

    const EmulatorOptions options;
    SteadyClock clock; // options.clock, or steady_clock
    DriveState drive;
    UploadSessions uploads; // locks itself
    RateLimiter limiter;    // locks itself
    int port = 0;           // set by start() before the server thread runs

    mutable std::mutex lock;
    std::vector<Fault> faults; // in the order added; the first status fault answers
    std::vector<RequestRecord> log;
    std::map<std::string, SignInCode> codes;
    std::map<std::string, AccessGrant> accessTokens;
    std::map<std::string, std::string> refreshTokens; // refresh token -> its grant's scope
    // The user has allowed the client on the consent page before: later consents
    // give a refresh token only with prompt=consent. Revoking a grant clears it.
    bool consentGiven = false;
    std::map<std::string, std::pair<std::string, size_t>> pageTokens; // -> (listing, offset)
    // Where the tables above are kept (see signin_store.h); "" when nowhere.
    std::string signInFile;
    int64_t signInStarts = 0;      // starts that found the tables kept
    std::mt19937_64 rng{20180114}; // fixed seed: the same run hands out the same tokens

  private:
    std::mutex stopLock_;
    std::condition_variable stopWake_;
    bool stopping_ = false; // guarded by stopLock_
};

} // namespace emu
