#pragma once
// The state every route shares: the options, the drive, and the sign-in,
// paging, fault and request-log tables. One per emulator, owned by it; routes
// run on the server's worker threads, so the tables below lock are read and
// changed only while holding it.
#include "emulator.h"
#include "render.h"
#include "upload_sessions.h"

#include <chrono>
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

struct Service {
    explicit Service(EmulatorOptions options);

    // scheme://host:port the clients reach; valid once start() has bound.
    std::string baseUrl() const;
    // file as the API answers it.
    ojson resource(const DriveFile& file) const;

    // Each of these takes lock.
    std::string issueCode();
    std::string issueAccessToken(const TokenShape& shape);
    void addFault(Fault fault);
    // Adds the faults of a JSON object or list (see parseFaults); those before a
    // malformed entry are kept.
    bool addFaults(const std::string& json, std::string& error);
    void clearFaults();
    std::vector<RequestRecord> requests() const;
    void clearRequests();
    // Appends req and the answer in res to the log, token values masked.
    void record(const httplib::Request& req, const httplib::Response& res);

    // The caller holds lock: a fresh access token, live for the token lifetime.
    std::string newAccessTokenLocked(const TokenShape& shape);

    const EmulatorOptions options;
    // options.clock, or steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    DriveState drive;
    UploadSessions uploads; // locks itself
    int port = 0;           // set by start() before the server thread runs

    mutable std::mutex lock;
    std::vector<Fault> faults; // in the order added; the first status fault answers
    std::vector<RequestRecord> log;
    std::map<std::string, bool> codes; // one-time code -> still valid
    std::map<std::string, std::chrono::steady_clock::time_point> accessTokens; // -> expiry
    std::map<std::string, bool> refreshTokens;
    std::map<std::string, std::pair<std::string, size_t>> pageTokens; // -> (query, offset)
    std::mt19937_64 rng{20180114}; // fixed seed: the same run hands out the same tokens
};

} // namespace emu
