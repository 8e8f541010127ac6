#pragma once
// Packets whose commands wait for data (their operation parked them, see
// TaskCommand::parkKey), and the packets for the same open file that came after
// them, kept in arrival order by key. The first packet of a key has run and
// parked; the ones behind it have not run yet. Handler process only.
#include "handler/dos_packet.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ParkedPacket {
    DosPacket* packet = nullptr;
    PacketTranslation translation; // its text is text below
    std::string text;
    Task* sender = nullptr;
};

class ParkedPackets {
  public:
    bool empty() const { return queues_.empty(); }
    bool holds(uintptr_t key) const { return queues_.count(key) != 0; }
    // Appends the packet to key's queue.
    void park(uintptr_t key, DosPacket* packet, const PacketTranslation& t, Task* sender);
    // The first packet of key, or none.
    ParkedPacket* first(uintptr_t key);
    // Removes the first packet of key.
    void popFirst(uintptr_t key);
    // The keys that hold packets.
    std::vector<uintptr_t> keys() const;
    // Moves the packets of key that pick chooses into taken, in order; true when
    // the first of key (the one whose command ran and parked) was among them.
    bool takeIf(uintptr_t key, const std::function<bool(const ParkedPacket&)>& pick,
                std::vector<ParkedPacket>& taken);

  private:
    std::map<uintptr_t, std::deque<ParkedPacket>> queues_;
};

// The open file a translated packet's command acts on (its key), or 0 for a
// command on no open file.
uintptr_t OpenFileKey(const PacketTranslation& t);
