#include "backend/read_ahead.h"

#include "backend/reply_text.h"
#include "backend/server_numbers.h"
#include "platform/bulk_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// The window's blocks: a large page each (platform/bulk_memory.h), aligned
// within the file as direct writes want (support/direct_writes.h).
constexpr size_t kBlock = 2u << 20;
constexpr int64_t kAlignment = 4096;
} // namespace

// Everything of one read-ahead. The fields under "guarded by lock" are shared by
// the task process and the transfer thread; handle and reply are the thread's.
struct ReadAhead::State {
    HttpSettings http;
    std::string url;
    int64_t size;
    ReadAheadSettings settings;
    std::function<void()> ready;
    std::unique_ptr<HttpHandle> handle; // from the settings' pool, given back at the end
    cReplyText reply;
    std::thread thread; // started by the first fetch; joined by the destructor

    // --- guarded by lock
    mutable std::mutex lock;
    std::condition_variable changed; // room made, a fetch requested, stop
    // The window: held bytes from file offset start on, filled of them, in
    // blocks of kBlock bytes, the first of which begins at file offset base
    // (aligned as direct writes want, so that lent bytes go to the disk as
    // they lie). Blocks never move: a read copies from them, and lends them
    // (ReadAhead::read), without the lock; the transfer copies into the one
    // past the held bytes without it. Only the task process drops blocks;
    // a lent one stays with its borrower until written.
    std::deque<std::shared_ptr<BulkBuffer>> blocks;
    int64_t base = 0;
    size_t filled = 0;
    int64_t start = 0;
    size_t capacity = 0; // the most bytes held: filled stays within it
    uint32_t window = 0;
    int64_t fetchTo = 0;    // the transfer brings the bytes up to here
    bool requested = false; // a request waits for the thread
    bool running = false;   // the thread runs a request
    bool paused = false;    // the running request ended for want of room
    bool failed = false;
    bool resized = false; // a reply showed content of another size: it changed
    long failedStatus = 0;
    CloudFailure failure = CloudFailure::None;
    int64_t wanted = -1; // a waiting read needs the bytes up to here
    std::string bearer;
    bool renewed = false;       // the bearer was renewed and no byte came since
    int64_t nextInSequence = 0; // where a read in sequence begins
    int64_t seekedTo = -1;      // where the last read elsewhere began
    uint64_t sinceGrowth = 0;   // bytes read in sequence since the window grew
    uint32_t windows = 0;       // requests that brought bytes (see Outcome::windows)
    // --- also read without the lock, by the running request's callbacks: a
    // change of either ends it.
    std::atomic<uint64_t> generation{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> exited{false}; // the thread returned from run()

    State(HttpSettings h, std::string u, int64_t s, ReadAheadSettings rs, std::function<void()> r)
        : http(std::move(h)), url(std::move(u)), size(s), settings(rs), ready(std::move(r)),
          handle(http.handles ? http.handles->take(http) : std::make_unique<HttpHandle>(http)) {}

    int64_t heldEnd() const { return start + static_cast<int64_t>(filled); }

    // The capacity for a read of need bytes: the window and what is kept
    // behind, or more for a read longer than the window.
    size_t capacityFor(size_t need) const {
        return std::max<size_t>(window, roundUp(need, 65536)) + settings.keptBehind;
    }
    static size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }
    // The block that holds file offset at, the next byte to arrive, made
    // when it is a new one; within: where at lies in it. Under the lock.
    std::shared_ptr<BulkBuffer> blockFor(int64_t at, size_t& within) {
        if (blocks.empty()) base = at / kAlignment * kAlignment;
        auto into = static_cast<size_t>(at - base);
        size_t index = into / kBlock;
        if (index == blocks.size()) blocks.push_back(std::make_shared<BulkBuffer>(kBlock));
        within = into % kBlock;
        return blocks[index];
    }
    // The held bytes from offset, n of them, as pieces that lie in the blocks
    // (each owning a share of its block). Under the lock.
    void piecesOf(int64_t offset, size_t n, std::vector<LentBytes>& pieces) {
        pieces.clear();
        while (n > 0) {
            auto into = static_cast<size_t>(offset - base);
            const std::shared_ptr<BulkBuffer>& block = blocks[into / kBlock];
            size_t k = std::min(n, kBlock - into % kBlock);
            pieces.push_back({block, block->data() + into % kBlock, k});
            offset += static_cast<int64_t>(k);
            n -= k;
        }
    }
    void drop(size_t n) {
        filled -= n;
        start += static_cast<int64_t>(n);
        while (!blocks.empty() && base + static_cast<int64_t>(kBlock) <= start) {
            blocks.pop_front();
            base += static_cast<int64_t>(kBlock);
        }
    }
    // Holds nothing, and fetches from..to from now on.
    void restart(int64_t from, int64_t to) {
        generation++;
        blocks.clear();
        filled = 0;
        start = from;
        fetchTo = to;
        failed = paused = false;
        requested = true;
    }
};

namespace {
std::string rangeLine(int64_t from, int64_t to) {
    char line[80];
    std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld", static_cast<long long>(from),
                  static_cast<long long>(to - 1));
    return line;
}

enum class Brings { Asked, Other, Resized };

// Whether a reply brings the bytes from offset on: 206 with a Content-Range
// that begins there, or 200 (the whole content) when offset is 0. A range
// whose total is not size shows the content changed on the drive.
Brings bringsBytesFrom(long status, const HeaderLines& headers, int64_t offset, int64_t size) {
    if (status == 200) return offset == 0 ? Brings::Asked : Brings::Other;
    if (status != 206) return Brings::Other;
    for (const auto& [name, value] : headers) {
        if (name != "content-range") continue;
        const std::string prefix = "bytes ";
        size_t at = prefix.size();
        if (value.rfind(prefix, 0) != 0) return Brings::Other;
        std::optional<uint64_t> first = decimalAt(value, at);
        if (!first || at >= value.size() || value[at] != '-' ||
            *first != static_cast<uint64_t>(offset))
            return Brings::Other;
        size_t slash = value.find('/', at);
        if (slash == std::string::npos || value.compare(slash + 1, std::string::npos, "*") == 0)
            return Brings::Asked;
        at = slash + 1;
        std::optional<uint64_t> total = decimalAt(value, at);
        if (total && at == value.size() && *total != static_cast<uint64_t>(size))
            return Brings::Resized;
        return Brings::Asked;
    }
    return Brings::Other;
}
// A 416 (a range past the end) that names a total other than size: the
// content is shorter now than it was.
bool endsBeforeRange(const HttpResult& r, int64_t size) {
    if (!r.completed || r.status != 416) return false;
    std::string value = r.header("content-range");
    if (value.rfind("bytes */", 0) != 0) return false;
    size_t at = 8;
    std::optional<uint64_t> total = decimalAt(value, at);
    return total && at == value.size() && *total != static_cast<uint64_t>(size);
}
} // namespace

ReadAhead::ReadAhead(HttpSettings http, std::string url, std::string bearerLine, int64_t size,
                     ReadAheadSettings settings, std::function<void()> ready)
    : state_(std::make_unique<State>(std::move(http), std::move(url), size, settings,
                                     std::move(ready))) {
    state_->bearer = std::move(bearerLine);
    state_->window = settings.smallestWindow;
}

ReadAhead::~ReadAhead() {
    stop();
    State& s = *state_;
    if (s.thread.joinable()) s.thread.join();
    if (s.http.handles) s.http.handles->give(std::move(s.handle));
}

void ReadAhead::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.stop = true;
        s.generation++;
    }
    s.changed.notify_all();
}

bool ReadAhead::ended() const {
    return !state_->thread.joinable() || state_->exited;
}

void ReadAhead::setBearer(std::string line) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->bearer = std::move(line);
    state_->renewed = true;
}

void ReadAhead::useBearer(const std::string& line) {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->bearer != line) state_->bearer = line;
}

ReadAhead::Progress ReadAhead::progress() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return {state_->heldEnd(), state_->size, state_->running || state_->requested};
}

uint32_t ReadAhead::window() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->window;
}

size_t ReadAhead::held() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->filled;
}

// The window doubles, up to the largest, each time a reader in sequence has
// consumed a window's worth while the transfer stayed less than half a window
// ahead of it; a transfer that keeps ahead needs no more (and a small window
// stays in the processor's caches).
void ReadAhead::growIfBehind(int64_t end, size_t need) {
    State& s = *state_;
    s.sinceGrowth += static_cast<uint64_t>(end - s.nextInSequence);
    bool behind = s.heldEnd() - end < static_cast<int64_t>(s.window / 2);
    if (!behind || s.sinceGrowth < s.window || s.window >= s.settings.largestWindow) return;
    s.window = std::min(s.window * 2, s.settings.largestWindow);
    s.sinceGrowth = 0;
    s.capacity = std::max(s.capacity, s.capacityFor(need));
}

ReadAhead::Outcome ReadAhead::read(int64_t offset, uint32_t length, uint8_t* destination,
                                   std::vector<LentBytes>* lent) {
    State& s = *state_;
    Outcome out;
    std::unique_lock<std::mutex> guard(s.lock);
    if (offset >= s.size || length == 0) return out;
    int64_t end = std::min(s.size, offset + static_cast<int64_t>(length));
    size_t need = static_cast<size_t>(end - offset);
    // Reads come in sequence when they start no later than where the last one
    // ended: a little behind it is in sequence too (the kernel may reorder).
    bool inSequence = offset <= s.nextInSequence && offset >= s.start;
    // Only a read that follows another streams the rest: the read that seeked
    // here may be one of many at random places, and a stream begun for it is
    // dropped (its connection with it) at the next seek.
    bool streams = inSequence && offset != s.seekedTo;
    bool atHeld = offset >= s.start && offset <= s.heldEnd();
    // A read a little past what has arrived, of bytes the transfer brings next
    // (the kernel's reads overtake one another): waited for, not fetched anew.
    bool onItsWay =
        offset > s.heldEnd() && offset - s.heldEnd() <= s.window && end <= s.fetchTo && !s.failed;
    int64_t behind = s.settings.keptBehind;
    if (inSequence && end > s.nextInSequence) growIfBehind(end, need);

    if (atHeld && end <= s.heldEnd()) {
        // Held bytes stay where they are while the transfer adds others; only
        // this thread drops them.
        std::vector<LentBytes> pieces;
        s.piecesOf(offset, need, pieces);
        guard.unlock();
        uint8_t* to = destination;
        for (const LentBytes& piece : pieces) to = std::copy_n(piece.data, piece.n, to);
        if (lent != nullptr) *lent = std::move(pieces);
        guard.lock();
        if (end - behind > s.start) s.drop(static_cast<size_t>(end - behind - s.start));
        out.bytes = static_cast<uint32_t>(need);
        out.windows = s.windows;
        if (streams) s.fetchTo = s.size; // reading in sequence streams the rest
        s.nextInSequence = std::max(s.nextInSequence, end);
        // Fetch on once half the ring is free.
        if (!s.running && !s.requested && !s.failed && s.heldEnd() < s.fetchTo &&
            s.filled <= s.capacity / 2)
            s.requested = true;
    } else if (atHeld && s.failed) {
        s.failed = false;
        s.fetchTo = s.heldEnd();
        out.status = Status::Failed;
        out.httpStatus = s.failedStatus;
        out.failure = s.failure;
        out.renewedAlready = s.renewed;
        out.contentChanged = s.resized;
        return out;
    } else {
        if (onItsWay) {
            if (!s.running) s.requested = true;
            s.nextInSequence = std::max(s.nextInSequence, end);
        } else if (!atHeld) {
            // A read elsewhere: what is held is of no use, and a seek shrinks
            // the window.
            bool continues = offset == s.nextInSequence;
            if (!continues) {
                s.window = s.settings.smallestWindow;
                s.sinceGrowth = 0;
                s.seekedTo = offset;
            }
            s.restart(offset,
                      continues ? s.size : std::min<int64_t>(s.size, end + s.settings.randomExtra));
            s.nextInSequence = end;
        } else {
            if (offset - behind > s.start) s.drop(static_cast<size_t>(offset - behind - s.start));
            if (streams) s.fetchTo = s.size;
            if (s.fetchTo < end)
                s.fetchTo = std::min<int64_t>(s.size, end + s.settings.randomExtra);
            if (!s.running) s.requested = true;
            s.nextInSequence = std::max(s.nextInSequence, end);
        }
        // Room for what is held and everything up to the end of this read.
        size_t capacity = std::max(s.capacityFor(need),
                                   State::roundUp(static_cast<size_t>(end - s.start), 65536));
        s.capacity = std::max(s.capacity, capacity);
        s.wanted = end;
        out.status = Status::Waiting;
    }
    if (s.requested && !s.thread.joinable()) s.thread = std::thread([this] { run(); });
    guard.unlock();
    s.changed.notify_all();
    return out;
}

void ReadAhead::run() {
    State& s = *state_;
    std::unique_lock<std::mutex> guard(s.lock);
    for (;;) {
        s.changed.wait(guard, [&] { return s.stop || s.requested; });
        if (s.stop) {
            s.exited = true;
            return;
        }
        s.requested = false;
        int64_t from = s.heldEnd(), to = s.fetchTo;
        if (from >= to) continue;
        s.running = true;
        s.paused = false;
        uint64_t generation = s.generation;
        std::string bearer = s.bearer;
        guard.unlock();
        HttpResult r = fetch(generation, from, to, bearer);
        if (s.settings.requestEnded) s.settings.requestEnded();
        guard.lock();
        s.running = false;
        if (generation != s.generation || s.stop) continue;
        bool extended = s.heldEnd() >= to;
        if (extended || s.paused) {
            // The fetch was extended meanwhile, or it paused for want of room
            // and a read came to wait (seeing it still running) after that:
            // on with the rest.
            bool goOn = extended ? s.filled < s.capacity : s.wanted >= 0;
            if (s.heldEnd() < s.fetchTo && goOn) s.requested = true;
        } else {
            s.failed = true;
            if (endsBeforeRange(r, s.size)) s.resized = true;
            s.failedStatus = r.completed ? r.status : 0;
            s.failure = classifyFailure(r, std::string_view(s.reply.c_str(), s.reply.received));
            if (s.wanted >= 0) {
                s.wanted = -1;
                guard.unlock();
                s.ready();
                guard.lock();
            }
        }
    }
}

HttpResult ReadAhead::fetch(uint64_t generation, int64_t from, int64_t to,
                            const std::string& bearer) {
    State& s = *state_;
    int64_t next = from; // the file offset of the reply's next byte
    bool checked = false;
    auto cancelled = [&s, generation] { return s.stop || s.generation != generation; };
    HttpRequest request = HttpRequest::get(s.url, {bearer, rangeLine(from, to)});
    request.cancelled = cancelled;
    request.beforeRepeat = [&](HttpRequest& again, bool) {
        std::lock_guard<std::mutex> guard(s.lock);
        if (cancelled() || s.paused || next >= to) return false;
        again.headers[1] = rangeLine(next, to);
        checked = false;
        return true;
    };
    request.into = ReplyTarget::toConsumer([&](const char* data, size_t n, long status,
                                               const HeaderLines& headers) {
        if (!checked) {
            Brings brings = bringsBytesFrom(status, headers, next, s.size);
            if (brings == Brings::Resized) {
                std::lock_guard<std::mutex> guard(s.lock);
                s.resized = true;
                return false;
            }
            if (brings == Brings::Other) {
                s.handle->environment().log("a download of " + s.url.substr(0, s.url.find('?')) +
                                            " brought other bytes than asked for");
                return false;
            }
        }
        bool first = !checked;
        checked = true;
        std::unique_lock<std::mutex> guard(s.lock);
        if (first) s.windows++;
        while (n > 0) {
            if (cancelled() || next >= to) return false;
            if (s.filled == s.capacity) {
                auto pause = std::chrono::duration<double>(s.settings.pauseSeconds);
                if (!s.changed.wait_for(guard, pause,
                                        [&] { return cancelled() || s.filled < s.capacity; })) {
                    s.paused = true;
                    return false;
                }
                continue;
            }
            size_t within = 0;
            // A restart may drop the block meanwhile: this share keeps it.
            std::shared_ptr<BulkBuffer> block = s.blockFor(s.heldEnd(), within);
            size_t k = std::min(
                {n, kBlock - within, s.capacity - s.filled, static_cast<size_t>(to - next)});
            guard.unlock();
            std::memcpy(block->data() + within, data, k);
            block.reset();
            guard.lock();
            if (cancelled()) return false;
            s.filled += k;
            s.renewed = false;
            next += static_cast<int64_t>(k);
            data += k;
            n -= k;
            if (s.wanted >= 0 && s.heldEnd() >= s.wanted) {
                // Woken at once, whatever follows: the waiting read is the
                // one that makes room in a full ring.
                s.wanted = -1;
                guard.unlock();
                s.ready();
                guard.lock();
            }
        }
        return true;
    });
    return runRequestOn(*s.handle, s.reply, request);
}
