#pragma once
// The Drive API v2 and OAuth2 emulator: the peer that tests, the demo and the
// benchmarks run against. Start() serves on its own threads until Stop().
#include "clock.h"
#include "drive_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace emu {

struct Service;

inline constexpr char kAdminTokenHeader[] = "X-Admin-Token";
// The file in the client settings folder that holds the admin token.
inline constexpr char kAdminTokenFileName[] = "emulator_admin_token";

struct EmulatorOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: a free port
    bool tls = false;
    std::string tlsFolder; // where the test CA and certificate go (a temporary folder when empty)
    // The accepted client and key; made-up values by default.
    std::string clientId = "000000000000-cirrusvolemulatortestclient000000000.apps.example.invalid";
    std::string clientSecret = "emulator-test-secret-000";
    std::string apiKey = "emulator-test-api-key-000000000000000000";
    std::vector<std::string> oneTimeCodes; // accepted once each, with any redirect URI
    // The consent page and the token endpoint accept the out-of-band redirect
    // (urn:ietf:wg:oauth:2.0:oob), which the service has refused since 2023.
    bool allowOob = false;
    int tokenLifetime = 3600;  // seconds an access token lives
    int latencyMs = 0;         // added to every request
    std::string seed = "demo"; // "demo" or "empty"
    std::string importFolder;
    std::string stateFolder;
    uint64_t idSeed = 1;
    int64_t quotaBytesTotal = 0;                  // the drive's size; 0: 15 GiB
    int uploadSessionLifetime = 7 * 24 * 60 * 60; // seconds a resumable upload session lives
    double rateLimit = 0; // requests a second for the user, over all its tokens; 0: no limit
    // When not empty, the admin paths (/_admin/...) answer only requests whose
    // header kAdminTokenHeader carries it, and 401 to any other.
    std::string adminToken;
    // The clock of upload session lifetimes and the rate limit; steady_clock when empty.
    SteadyClock clock;
};

// A scripted fault: requests whose path matches pattern (a glob with '*', and
// method when set) count from 1; the fault hits requests nth to nth + times - 1
// (times 0: every one from nth on). A pattern holding '?' is matched against
// the path, '?' and the query string as sent (e.g. "/upload/*upload_id=*" for
// the chunks of resumable uploads).
struct Fault {
    std::string method;
    std::string pattern;
    int nth = 1;
    int times = 1;
    enum Kind { Status, Truncate, Stall, Drop, Empty } kind = Status;
    int status = 500; // Status: with its error envelope; Empty: with no body at all
    std::string reason = "backendError";
    int retryAfter = 0;  // seconds; 0: no Retry-After
    size_t cutAfter = 0; // Truncate: body bytes sent before the connection closes
    int stallMs = 0;     // Stall: delay before the real answer
    int seen = 0;        // matching requests so far
};

struct RequestRecord {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers; // token values masked
    size_t bodySize = 0;
    // The body of a request that sends JSON (metadata), up to 64 KiB; "" for
    // any other.
    std::string jsonBody;
    int status = 0;
};

class Emulator {
  public:
    explicit Emulator(EmulatorOptions options = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Binds and starts serving; false with error when it cannot.
    bool start(std::string& error);
    void stop();
    std::string baseUrl() const;
    int port() const;
    // The CA file clients trust (TLS only).
    std::string caFile() const { return caFile_; }
    DriveState& state();
    const EmulatorOptions& options() const;

    void addFault(Fault fault);
    // Adds the faults of a JSON object or list (keys: method, path, nth, times,
    // kind, status, reason, retryAfter, cutAfter, stallMs); false with error for
    // text that is not such JSON.
    bool addFaults(const std::string& json, std::string& error);
    void clearFaults();
    // The faults in place, each with the matching requests it has seen so far
    // (a stall counts its request as it begins).
    std::vector<Fault> faults() const;
    std::vector<RequestRecord> requests() const;
    void clearRequests();
    // Registers and returns a fresh one-time code, good for an exchange that
    // names redirectUri (any, or none, when it is "").
    std::string issueCode(const std::string& redirectUri = "");
    // Signs in directly (as a code exchange would) and returns the access token.
    std::string issueAccessToken();
    // Every resumable upload session open now expires: its address answers 404.
    void expireUploadSessions();
    // Requests a second allowed for the user (all its access tokens together)
    // from now on; 0: no limit.
    // Beyond it requests answer 403 userRateLimitExceeded.
    void setRateLimit(double perSecond);
    // Writes folder/cirrusvol.conf and folder/google_drive_client_code with a
    // fresh code, so that folder serves as the settings folder. The
    // configuration names a loopback redirect URI, and the code is good only
    // with it. With an admin token, folder/emulator_admin_token holds it. The
    // files hold secrets: they are readable by their owner only (mode 0600).
    bool writeClientSettings(const std::string& folder, std::string& error);

  private:
    // Loads or seeds the drive before the first request.
    bool prepareDrive(std::string& error);
    // Makes the plain or TLS server, with the test certificates for TLS.
    bool makeServer(std::string& error);

    std::unique_ptr<Service> service_; // what the routes share
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_; // runs the server's accept loop
    std::string caFile_;
    // The folder of the test certificates when start() made it (no tlsFolder
    // given): removed by stop().
    std::string madeTlsFolder_;
};

} // namespace emu
