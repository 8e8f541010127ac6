#pragma once
// The handler process: registers the volume, starts the task process, serves DOS
// packets one at a time through the task process, and dismounts.
#include "platform/dos_records.h"

#include <atomic>

// Written only by the handler process.
extern std::atomic<bool> running;
extern MsgPort* handlerPort;
extern BPTR volumeEntry;
extern DeviceNode* deviceNode;

// The process's whole life; run as the handler process's entry. Returns 0.
int HandlerMain();

// Waits for the next message at the handler's port and returns its packet.
DosPacket* TakePacket();
// Answers packet with res1 and res2 from the handler process.
void ReplyPacket(DosPacket* packet, intptr_t res1, intptr_t res2);
// A cleared DOS list entry of type with the name, or nullptr (nothing stays
// allocated then).
DosList* MakeVolumeEntry(const char* name, LONG type);
// Replaces the entry's name block (length byte, characters, NUL).
bool SetEntryName(DosList* entry, const char* name);
void FreeVolumeEntry(DosList* entry);
// Removes the entry from the DOS list, trying 100 times 5 ticks apart while the
// list is busy and refusing the packets queued meanwhile with 209.
bool RemoveVolumeEntry(DosList* entry);
