/*
 * Holds packets in one queue per key and words the lines that tell of long waits. park adds an
 * entry, while popFirst and takeIf erase a queue once it is empty, so a key in the map always has
 * a front packet. The wait lines concern that front packet alone: longWaits marks it as told,
 * waitEnded speaks only for a marked one, and parkedAgain clears the mark when the reason changes.
 */
#include "handler/parked_packets.h"

#include <cstdio>

ParkedPacket& ParkedPackets::park(uintptr_t key, DosPacket* packet, const PacketTranslation& t,
                                  Task* sender, const std::string& waitsFor, double now) {
    ParkedPacket& p = queues_[key].emplace_back();
    p.waitsFor = waitsFor;
    p.parkedAt = now;
    p.packet = packet;
    p.translation = t;
    p.text = t.text != nullptr ? t.text : "";
    // The copied translation still points at the caller's characters; from here on it points at
    // the entry's own copy.
    p.translation.text = p.text.c_str();
    p.sender = sender;
    return p;
}

namespace {
// The call a parked command serves, as the long-wait line names it.
const char* waiterName(uint32_t code) {
    switch (code) {
    case TCMD_READ:
        return "a read";
    case TCMD_WRITE:
        return "a write";
    case TCMD_FLUSH:
        return "a flush";
    case TCMD_CLOSE:
        return "a close";
    default:
        return "a call";
    }
}
} // namespace

std::vector<std::string> ParkedPackets::longWaits(double now) {
    std::vector<std::string> lines;
    for (auto& [key, queue] : queues_) {
        ParkedPacket& p = queue.front();
        // Parked at 10 s, a packet gives no line at 11.9 s and one at 12 s, since a wait of
        // exactly kLongWaitSeconds counts as long.
        if (p.waitTold || p.waitsFor.empty() || now - p.parkedAt < kLongWaitSeconds) continue;
        p.waitTold = true;
        char waited[32];
        std::snprintf(waited, sizeof waited, " has waited %.0f s for ", now - p.parkedAt);
        lines.push_back(std::string(waiterName(p.translation.code)) + waited + p.waitsFor);
    }
    return lines;
}

std::string ParkedPackets::waitEnded(uintptr_t key, double now) {
    ParkedPacket* p = first(key);
    // The mark is not cleared here, so a second call before the packet is popped returns the line
    // again.
    if (p == nullptr || !p->waitTold) return "";
    char waited[32];
    std::snprintf(waited, sizeof waited, " waited %.1f s for ", now - p->parkedAt);
    return std::string(waiterName(p->translation.code)) + waited + p->waitsFor;
}

void ParkedPackets::parkedAgain(uintptr_t key, const std::string& waitsFor) {
    ParkedPacket* p = first(key);
    // The same wait keeps its mark; otherwise each rerun of the command would have the same wait
    // told again.
    if (p == nullptr || p->waitsFor == waitsFor) return;
    p->waitsFor = waitsFor;
    // parkedAt stays as it was, so a packet already past the limit is told at the next longWaits.
    p->waitTold = false;
}

ParkedPacket* ParkedPackets::first(uintptr_t key) {
    auto it = queues_.find(key);
    return it == queues_.end() || it->second.empty() ? nullptr : &it->second.front();
}

void ParkedPackets::popFirst(uintptr_t key) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return;
    it->second.pop_front();
    if (it->second.empty()) queues_.erase(it);
}

std::vector<uintptr_t> ParkedPackets::keys() const {
    std::vector<uintptr_t> all;
    for (const auto& [key, queue] : queues_) all.push_back(key);
    return all;
}

// Splits the queue in one pass, asking pick once per packet in arrival order. For an unknown key
// it returns false and leaves taken alone.
bool ParkedPackets::takeIf(uintptr_t key, const std::function<bool(const ParkedPacket&)>& pick,
                           std::vector<ParkedPacket>& taken) {
    auto it = queues_.find(key);
    if (it == queues_.end()) return false;
    std::deque<ParkedPacket> kept;
    bool first = false;
    for (size_t i = 0; i < it->second.size(); ++i) {
        ParkedPacket& p = it->second[i];
        if (pick(p)) {
            first = first || i == 0;
            taken.push_back(std::move(p));
        } else {
            kept.push_back(std::move(p));
        }
    }
    // A moved text may have moved its characters: each translation points at
    // its own text again.
    for (ParkedPacket& p : taken) p.translation.text = p.text.c_str();
    // Set before the deque goes back into the map: moving the deque hands over its storage, so the
    // strings stay where these pointers look.
    for (ParkedPacket& p : kept) p.translation.text = p.text.c_str();
    if (kept.empty())
        queues_.erase(it);
    else
        it->second = std::move(kept);
    return first;
}

uintptr_t OpenFileKey(const PacketTranslation& t) {
    switch (t.code) {
    case TCMD_READ:
    case TCMD_WRITE:
    case TCMD_SEEK:
    case TCMD_CLOSE:
    case TCMD_COPY_DIR_FH:
    case TCMD_PARENT_FH:
    case TCMD_EXAMINE_FH:
    case TCMD_FLUSH:
    case TCMD_SET_FILE_SIZE:
    case TCMD_CHANGE_POSITION64:
    case TCMD_GET_POSITION64:
    case TCMD_CHANGE_SIZE64:
    case TCMD_GET_SIZE64:
    case TCMD_EXAMINE_DATA_FH:
        return static_cast<uintptr_t>(t.arg1);
    default:
        return 0;
    }
}
