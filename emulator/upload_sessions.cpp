/*
 * Collects resumable uploads chunk by chunk in memory. parseChunkRange turns the header into a
 * range, and accept checks it against the session and appends the new bytes. When the last byte is
 * in, accept hands the content to the caller and marks the session as storing until finish or
 * discard is called. One lock covers the session table and the id generator.
 */
#include "upload_sessions.h"

#include "tokens.h"

#include <algorithm>
#include <cctype>

namespace emu {

namespace {
// Reads a decimal number of at most 18 digits at text[at]; moves at past it.
std::optional<int64_t> number(const std::string& text, size_t& at) {
    size_t start = at;
    int64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
           at - start < 18)
        value = value * 10 + (text[at++] - '0');
    // Eighteen digits always fit in int64_t, so the loop cannot overflow; a nineteenth digit makes
    // the number malformed.
    if (at == start || (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))))
        return std::nullopt;
    return value;
}

// Reads "/TOTAL" or "/*" at text[at] up to the end.
bool readTotal(const std::string& text, size_t at, std::optional<int64_t>& total) {
    if (at >= text.size() || text[at] != '/') return false;
    ++at;
    // The star must be the whole rest of the text; total then stays empty, meaning unknown.
    if (text.compare(at, std::string::npos, "*") == 0) return true;
    total = number(text, at);
    return total && at == text.size();
}

// Content above this many bytes grows as it comes instead of being reserved
// at once from its declared length.
constexpr int64_t kLargestReserve = int64_t(4) << 30;
} // namespace

std::optional<ChunkRange> parseChunkRange(const std::string& header, size_t bodySize) {
    ChunkRange range;
    if (header.empty()) {
        // A body of 10 bytes becomes 0-9 of 10. An empty body becomes a query with total 0, which
        // lets accept complete an empty upload.
        range.last = static_cast<int64_t>(bodySize) - 1;
        range.total = static_cast<int64_t>(bodySize);
        range.query = bodySize == 0;
        return range;
    }
    const std::string prefix = "bytes ";
    if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    size_t at = prefix.size();
    if (header.compare(at, 1, "*") == 0) {
        range.query = true;
        if (!readTotal(header, at + 1, range.total) || bodySize != 0) return std::nullopt;
        return range;
    }
    auto first = number(header, at);
    if (!first || at >= header.size() || header[at] != '-') return std::nullopt;
    ++at;
    auto last = number(header, at);
    // Whether last lies below the total is not checked here; accept does that, as the total may
    // come from the session.
    if (!last || *last < *first || !readTotal(header, at, range.total)) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

UploadSessions::UploadSessions(SteadyClock clock, std::chrono::seconds lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime) {}

std::string UploadSessions::open(UploadSession session) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string id = newToken(rng_, kUploadId);
    // The lifetime runs from the opening; chunks do not extend it.
    session.expires = clock_() + lifetime_;
    sessions_[id] = std::move(session);
    return id;
}

// An expired session is erased when it is looked up. One opened for another file looks unknown to
// the caller but stays in the table. The pointer is good only while lock_ is held.
UploadSession* UploadSessions::findLocked(const std::string& uploadId, const std::string& fileId) {
    auto it = sessions_.find(uploadId);
    if (it == sessions_.end()) return nullptr;
    if (clock_() >= it->second.expires) {
        sessions_.erase(it);
        return nullptr;
    }
    return it->second.fileId == fileId ? &it->second : nullptr;
}

ChunkOutcome UploadSessions::accept(const std::string& uploadId, const std::string& fileId,
                                    const ChunkRange& range, const std::string& body) {
    std::lock_guard<std::mutex> guard(lock_);
    ChunkOutcome out;
    UploadSession* s = findLocked(uploadId, fileId);
    if (s == nullptr) return out;
    const int64_t held = static_cast<int64_t>(s->received.size());
    auto refuse = [&](const char* why) {
        out.kind = ChunkOutcome::Invalid;
        out.error = why;
        out.held = held;
        return out;
    };
    // Tested before the range, so a client that missed the final answer gets the stored id
    // whatever it sends again.
    if (!s->storedId.empty()) {
        out.kind = ChunkOutcome::Stored;
        out.session.storedId = s->storedId;
        return out;
    }
    if (s->storing) return refuse("The upload is being stored.");
    if (range.total && s->total && *range.total != *s->total)
        return refuse("The upload's length differs from the one given before.");
    std::optional<int64_t> total = range.total ? range.total : s->total;
    if (!range.query) {
        const int64_t length = range.last - range.first + 1;
        if (length != static_cast<int64_t>(body.size()))
            return refuse("The chunk's length differs from its Content-Range.");
        if (total && range.last >= *total) return refuse("The chunk ends past the upload's end.");
        // With a total of 600000, chunks 0-262143 and 262144-524287 are full multiples, and
        // 524288-599999 may be 75712 bytes because it ends the upload. While the total is unknown,
        // no chunk counts as the last.
        bool lastChunk = total && range.last + 1 == *total;
        if (!lastChunk && length % kChunkGranularity != 0)
            return refuse("Every chunk but the last is a multiple of 262144 bytes.");
        if (range.first > held) return refuse("The chunk starts past the bytes received.");
        if (total && *total <= kLargestReserve &&
            s->received.capacity() < static_cast<size_t>(*total)) {
            s->received.reserve(static_cast<size_t>(*total));
        } else if (!total && s->received.capacity() < static_cast<size_t>(range.last + 1)) {
            // A length not told yet: room for four chunks like this one past
            // the bytes held (at least twice the room), so that the content
            // is not copied again at every chunk.
            int64_t room = std::max<int64_t>(2 * static_cast<int64_t>(s->received.capacity()),
                                             held + 4 * length);
            // A first chunk of 262144 bytes reserves 1048576. Past the limit nothing is reserved
            // and append grows the string itself.
            if (room <= kLargestReserve) s->received.reserve(static_cast<size_t>(room));
        }
        // Skips what a resent chunk repeats: with 262144 bytes held, a chunk 0-524287 appends its
        // body from offset 262144. A chunk held in full adds nothing.
        if (range.last + 1 > held)
            s->received.append(body, static_cast<size_t>(held - range.first));
    }
    // Set only after the checks above, so a refused chunk cannot fix the upload's length.
    s->total = total;
    out.held = static_cast<int64_t>(s->received.size());
    // A status query can get past this too, when it names a total that the held bytes already
    // reach.
    if (!total || out.held < *total) {
        out.kind = ChunkOutcome::Held;
        return out;
    }
    out.kind = ChunkOutcome::Complete;
    out.session.fileId = s->fileId;
    out.session.metadata = s->metadata;
    out.session.total = s->total;
    out.session.received = std::move(s->received);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    s->received = std::string();
    s->storing = true;
    return out;
}

void UploadSessions::finish(const std::string& uploadId, const std::string& storedId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(uploadId);
    // The session may have been removed while the route was storing; there is then nothing to
    // mark.
    if (it == sessions_.end()) return;
    it->second.storing = false;
    // The entry stays until it expires, so that repeated chunks can be answered from it.
    it->second.storedId = storedId;
}

void UploadSessions::discard(const std::string& uploadId) {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_.erase(uploadId);
}

void UploadSessions::expireAll() {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_.clear();
}

size_t UploadSessions::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Includes stored sessions and expired ones not looked up since.
    return sessions_.size();
}

} // namespace emu
