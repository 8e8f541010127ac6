#pragma once
// Packets whose commands wait for data (their operation parked them, see
// TaskCommand::parkKey), and the packets for the same open file that came after
// them, kept in arrival order by key. The first packet of a key has run and
// parked; the ones behind it have not run yet. Handler process only.
#include "backend/parked_read.h"
#include "handler/dos_packet.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ParkedPacket {
    DosPacket* packet = nullptr;
    PacketTranslation translation; // its text is text below
    std::string text;
    Task* sender = nullptr;
    // What its command waits for (TaskCommand::waitsFor), since when (seconds
    // on the handler's clock), and whether a long wait was told.
    std::string waitsFor;
    double parkedAt = 0;
    bool waitTold = false;
    // A read its download's worker answers once the bytes came, armed with
    // this packet's reply (backend/parked_read.h); none otherwise.
    std::shared_ptr<ParkedRead> answerable;
};

class ParkedPackets {
  public:
    bool empty() const { return queues_.empty(); }
    bool holds(uintptr_t key) const { return queues_.count(key) != 0; }
    // Appends the packet to key's queue; its command waits for waitsFor
    // (may be "") since now. The packet as kept, valid until the queue changes.
    ParkedPacket& park(uintptr_t key, DosPacket* packet, const PacketTranslation& t, Task* sender,
                       const std::string& waitsFor = "", double now = 0);
    // A line for each first packet of a key that has waited kLongWaitSeconds or
    // more for a named transfer by now, once per packet ("a read has waited
    // 2 s for the download of 'big.raw'").
    std::vector<std::string> longWaits(double now);
    // The first packet of key is done waiting (answered, or parked for other
    // work): the line that says so when its wait was told, else "".
    std::string waitEnded(uintptr_t key, double now);
    // The first packet of key ran again and parked, now for waitsFor: a wait
    // for something else is told anew, counted from the packet's arrival.
    void parkedAgain(uintptr_t key, const std::string& waitsFor);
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

constexpr double kLongWaitSeconds = 2;

// The open file a translated packet's command acts on (its key), or 0 for a
// command on no open file.
uintptr_t OpenFileKey(const PacketTranslation& t);
