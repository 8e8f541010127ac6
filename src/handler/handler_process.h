#pragma once
// The handler process: registers the volume, starts the task process, serves DOS
// packets one at a time through the task process, and dismounts.
#include "handler/handler_state.h"
#include "platform/dos_records.h"

// The process's whole life, on state; run as the handler process's entry.
// Returns 0.
int HandlerMain(HandlerState& state);

// Asks the handler process of state for a poll of the drive's changes as soon as
// the command in flight (if any) ends. Any thread; nothing happens while the
// handler does not serve packets.
// The poll then reads the change feed whatever its back-off after failures.
void RequestPoll(HandlerState& state);
// Has the handler process send a poll command without asking for a read: how a
// change feed read that ended beside it gets applied. Any thread.
void WakePoll(HandlerState& state);
// Asks for a poll and waits (up to limit) until a read of the change feed that
// began after the request has been applied, or failed: what changed before the
// call shows afterwards. False when none did in time. Not on the handler's own
// processes.
bool PollAndWait(HandlerState& state, std::chrono::milliseconds limit);

// Waits for the next message at port and returns its packet.
DosPacket* TakePacket(MsgPort* port);
// Answers packet with res1 and res2 from the handler process, whose port is port.
void ReplyPacket(MsgPort* port, DosPacket* packet, intptr_t res1, intptr_t res2);
// A cleared DOS list entry of type with the name, or nullptr (nothing stays
// allocated then).
DosList* MakeVolumeEntry(const char* name, LONG type);
// Replaces the entry's name block (length byte, characters, NUL).
bool SetEntryName(DosList* entry, const char* name);
void FreeVolumeEntry(DosList* entry);
// Removes the entry from the DOS list, trying 100 times 5 ticks apart while the
// list is busy and refusing the packets queued meanwhile with 209.
bool RemoveVolumeEntry(DosList* entry);
