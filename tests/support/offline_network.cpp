// The network pieces the core reaches, for the core-only build (make test-ppc):
// a build without libcurl and OpenSSL. No request is ever sent: a handle has no
// connection, a read-ahead (which only a network back-end makes) fails every
// read, and the digest is a stand-in that keeps different texts apart (FNV-1a,
// not SHA-256), which the content cache needs only for its file names.
#include "backend/http_layer.h"
#include "backend/read_ahead.h"
#include "support/text_digest.h"

#include <cstdint>
#include <cstdio>

void StartHttpLibrary() {}

void StopHttpLibrary() {}

const char* HttpLibraryVersion() {
    return "no HTTP library (core-only build)";
}

HttpHandle::HttpHandle(HttpSettings settings) : curl_(nullptr), settings_(std::move(settings)) {}

HttpHandle::~HttpHandle() = default;

void HttpHandle::reset() {}

void HttpHandle::closeConnections() {}

struct ReadAhead::State {};

ReadAhead::~ReadAhead() = default;

void ReadAhead::stop() {}

bool ReadAhead::ended() const {
    return true;
}

ReadAhead::Outcome ReadAhead::read(int64_t, uint32_t, uint8_t*, std::vector<LentBytes>*) {
    Outcome failed;
    failed.status = Status::Failed;
    failed.failure = CloudFailure::Network;
    return failed;
}

void ReadAhead::setBearer(std::string) {}

void ReadAhead::useBearer(const std::string&) {}

ReadAhead::Progress ReadAhead::progress() const {
    return {};
}

std::string Sha256Hex(std::string_view text) {
    std::string out;
    for (uint64_t seed : {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9e3779b97f4a7c15ull,
                          0x6a09e667f3bcc908ull}) {
        uint64_t hash = seed;
        for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
        out += digits;
    }
    return out;
}
