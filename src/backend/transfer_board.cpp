/*
 * Keeps a table of transfers under one mutex and works out their speeds for a viewer. A transfer
 * is begun, moved and ended by its id; a snapshot copies the running ones with a fresh rate and
 * drops the ended ones it hands out. The active flag is read before the mutex is taken, so a
 * report costs no locking while nobody looks. Ids only grow and the map is sorted by them, which
 * puts a snapshot in order of beginning.
 */
#include "backend/transfer_board.h"

#include <chrono>
#include <utility>

namespace {
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Samples closer than this replace the newest one, so a transfer reported
// thousands of times a second keeps a short list.
constexpr double kSampleSpacing = 0.25;
} // namespace

TransferBoard::TransferBoard(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steadySeconds)) {}

void TransferBoard::setActive(bool active) {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = active;
    // Transfers under way keep their old ids. Since nextId_ is not reset, their later reports find
    // no entry, even when the board has been made active again, and are ignored.
    if (!active) entries_.clear();
}

uint64_t TransferBoard::begin(TransferDirection direction, std::string name, int64_t total) {
    if (!active_) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_();
    uint64_t id = nextId_++;
    Entry& e = entries_[id];
    e.state.id = id;
    e.state.direction = direction;
    e.state.name = std::move(name);
    e.state.total = total;
    e.state.started = e.state.lastMoved = now;
    e.samples.emplace_back(now, 0);
    return id;
}

void TransferBoard::moved(uint64_t id, int64_t done) {
    if (id == 0 || !active_) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state.ended) return;
    Entry& e = it->second;
    double now = clock_();
    if (done > e.state.done) e.state.lastMoved = now;
    e.state.done = done;
    // The replaced sample keeps its time, so spacing counts from when it was added: reports at
    // 1.0, 1.1, 1.2 and 1.3 s leave samples at 1.0 and 1.3. The size test protects the starting
    // sample of 0 bytes.
    if (e.samples.size() > 1 && now - e.samples.back().first < kSampleSpacing)
        e.samples.back().second = done;
    else
        e.samples.emplace_back(now, done);
    // One sample older than the window stays: the rate is counted from it.
    while (e.samples.size() > 2 && e.samples[1].first <= now - kRateWindowSeconds)
        e.samples.pop_front();
}

void TransferBoard::ended(uint64_t id) {
    if (id == 0 || !active_) return;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    TransferState& s = it->second.state;
    s.finished = clock_();
    double took = s.finished - s.started;
    s.rate = took > 0 ? static_cast<double>(s.done) / took : 0;
    s.ended = true;
}

double TransferBoard::rateOf(const Entry& e, double now) {
    // From the newest sample at or before the window's start (or the oldest).
    size_t base = 0;
    while (base + 1 < e.samples.size() && e.samples[base + 1].first <= now - kRateWindowSeconds)
        ++base;
    // The span runs to now, not to the last sample, so a stalled transfer's rate sinks. With
    // samples (0, 0), (2, 4000), (4, 8000) and now 6, the window starts at 3, the base is (2,
    // 4000) and the rate is 4000 / 4 = 1000.
    double span = now - e.samples[base].first;
    if (span <= 0) return 0;
    // Negative when a failed chunk set done back below the base; the rate is then 0.
    int64_t gone = e.state.done - e.samples[base].second;
    return gone > 0 ? static_cast<double>(gone) / span : 0;
}

std::vector<TransferState> TransferBoard::snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_();
    std::vector<TransferState> running, ended;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.state.ended) {
            ended.push_back(it->second.state);
            it = entries_.erase(it);
            continue;
        }
        running.push_back(it->second.state);
        running.back().rate = rateOf(it->second, now);
        ++it;
    }
    running.insert(running.end(), ended.begin(), ended.end());
    return running;
}

TransferBoard& RunningTransfers() {
    static TransferBoard board;
    return board;
}
