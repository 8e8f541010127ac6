#pragma once
// The read-ahead of one open file: its content is fetched ahead of the reader by
// a transfer thread of its own, on a libcurl handle (a connection) of its own,
// into a window of memory. While the reader stays sequential one request
// streams the rest of the file, held back by the window; the window doubles,
// from the smallest size to the largest, each time the reader has consumed a
// window's worth while the transfer was less than half a window ahead of it. A
// read elsewhere drops what is held, shrinks the window to the smallest size
// and fetches only what is asked plus a little.
//
// Threads: read() and setBearer() are the task process's; the transfer thread
// calls ready() when the bytes a waiting read asked for have arrived, or the
// fetch failed. Memory: the window, or the longest single read when that is
// longer, in blocks of 2 MiB taken as bytes arrive and let go as they are
// read; a block lent to a keeper of the bytes stays held by it until it is
// done.
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"
#include "base/lent_bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ReadAheadSettings {
    uint32_t smallestWindow = 1u << 20;
    uint32_t largestWindow = 64u << 20;
    uint32_t randomExtra = 64u << 10; // fetched past a read that is not in sequence
    // Bytes already read that stay held, for reads that come a little out of
    // order; the memory is the window plus these.
    uint32_t keptBehind = 1u << 20;
    // The longest the transfer waits for the reader to make room before it
    // ends its request (a later read starts a new one).
    double pauseSeconds = 2;
    // For tests: called on the transfer thread as each request ends, before
    // what came of it is looked at.
    std::function<void()> requestEnded;
};

class ReadAhead {
  public:
    enum class Status {
        Done,    // the bytes are in the destination
        Waiting, // being fetched: ready() follows, then read again
        Failed,  // the fetch failed (reported once; the next read fetches afresh)
    };
    struct Outcome {
        Status status = Status::Done;
        uint32_t bytes = 0; // Done: bytes copied (0 at the end of the file)
        // Done: the requests that brought bytes so far, the bytes copied among
        // them (a repeat after a cut reply included). One reply brings one
        // version of the content, however long it streams: only a new request
        // may bring another, so only then need the drive be asked.
        uint32_t windows = 0;
        long httpStatus = 0; // Failed: the last reply's status, 0 when none came
        CloudFailure failure = CloudFailure::None; // Failed: what kind of failure
        // Failed: setBearer came after the last byte that arrived (so a 401
        // stands even with the renewed token).
        bool renewedAlready = false;
        // Failed: a reply showed content of another size than the read-ahead
        // was made for: the drive's content changed since.
        bool contentChanged = false;
    };

    // http: the settings of the transfer's own handle; bearerLine: the
    // "Authorization: Bearer" line; size: the file's length.
    ReadAhead(HttpSettings http, std::string url, std::string bearerLine, int64_t size,
              ReadAheadSettings settings, std::function<void()> ready);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Ends the transfer and waits for its thread (within about a second).
    ~ReadAhead();
    // Tells the transfer to end, without waiting for it; ended() turns true
    // once its thread has nothing more to do (then the destructor waits for
    // nothing). Nothing is read after this.
    void stop();
    bool ended() const;

    // Copies the bytes from offset up to length of them (fewer at the end of the
    // file) into destination when they have all arrived; else makes sure they
    // are being fetched and answers Waiting. Done, with lent: the bytes copied
    // also as they lie in the window, lent (base/lent_bytes.h) to whoever
    // keeps them, with no further copy.
    Outcome read(int64_t offset, uint32_t length, uint8_t* destination,
                 std::vector<LentBytes>* lent = nullptr);
    // The bearer line for the requests from now on, after a 401 renewed it.
    void setBearer(std::string line);
    // The same when the token changed for another reason (it expired): a 401
    // afterwards may still renew it.
    void useBearer(const std::string& line);

    // Where the transfer stands, for `cirrusvol status`: the file offset up to
    // which bytes have arrived (the end of those held), the file's length, and
    // whether a request runs or waits for the thread. Any thread.
    struct Progress {
        int64_t arrivedTo = 0;
        int64_t size = 0;
        bool fetching = false;
    };
    Progress progress() const;

    // For tests: the window now, and the bytes held.
    uint32_t window() const;
    size_t held() const;

  private:
    struct State;
    void run();
    void growIfBehind(int64_t end, size_t need);
    HttpResult fetch(uint64_t generation, int64_t from, int64_t to, const std::string& bearer);

    std::unique_ptr<State> state_;
};
