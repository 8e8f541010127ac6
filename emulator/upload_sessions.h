#pragma once
// Resumable upload sessions: what each holds between its chunks, and the
// service's rules for a chunk (Content-Range, 256 KiB multiples, status
// queries, expiry). Thread-safe: every operation takes the table's lock. The
// routes store a complete session's content in the drive themselves.
#include "clock.h"
#include "drive_state.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace emu {

// Every chunk but the last is a multiple of this many bytes.
inline constexpr int64_t kChunkGranularity = 262144;

struct UploadSession {
    std::string fileId;           // the file whose content is replaced; empty: a new file
    MetadataChange metadata;      // applied with the content once the last byte arrives
    std::optional<int64_t> total; // declared at the start or learned from a Content-Range
    std::string received;
    std::string storedId; // the file stored, once complete
    bool storing = false; // the last byte arrived and the route is storing it
    std::chrono::steady_clock::time_point expires;
};

// A chunk's Content-Range: "bytes A-B/TOTAL" with data, "bytes */TOTAL" asking
// where the upload stands; TOTAL may be '*' while unknown.
struct ChunkRange {
    bool query = false;
    int64_t first = 0, last = -1;
    std::optional<int64_t> total;
};

// header as a chunk range; a missing header stands for the whole content in
// one chunk of bodySize bytes. Nothing when it is malformed.
std::optional<ChunkRange> parseChunkRange(const std::string& header, size_t bodySize);

// What a chunk did to its session.
struct ChunkOutcome {
    enum Kind {
        Unknown,  // no such session (never opened, expired or for another file)
        Invalid,  // the chunk breaks a rule; nothing of it is kept
        Held,     // more to come; held bytes are in
        Complete, // the last byte arrived: session holds everything to store
        Stored,   // finished before: session.storedId is the file
    } kind = Unknown;
    int64_t held = 0;
    std::string error;     // Invalid: why
    UploadSession session; // Complete and Stored
};

class UploadSessions {
  public:
    UploadSessions(SteadyClock clock, std::chrono::seconds lifetime);

    // Opens a session; returns its upload id.
    std::string open(UploadSession session);
    // Applies one chunk PUT to the session uploadId for fileId (empty for a new
    // file). Bytes the session already holds are skipped; a chunk starting past
    // them is refused. On Complete the session keeps no content and waits for
    // finish() or discard().
    ChunkOutcome accept(const std::string& uploadId, const std::string& fileId,
                        const ChunkRange& range, const std::string& body);
    // The route stored the content as storedId: later chunks answer with it.
    void finish(const std::string& uploadId, const std::string& storedId);
    // The route could not store the content: the session is gone.
    void discard(const std::string& uploadId);
    // Every open session expires now (tests).
    void expireAll();
    size_t count() const;

  private:
    // The caller holds lock_: the live session uploadId for fileId, if any.
    UploadSession* findLocked(const std::string& uploadId, const std::string& fileId);

    SteadyClock clock_;
    std::chrono::seconds lifetime_;
    mutable std::mutex lock_;
    std::map<std::string, UploadSession> sessions_;
    std::mt19937_64 rng_{20240214}; // fixed seed: the same run hands out the same ids
};

} // namespace emu
