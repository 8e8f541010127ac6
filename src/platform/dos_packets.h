#pragma once
#include "platform/dos_records.h"

// Answers a packet: stores res1 and res2, notes the calling process's port as the
// packet's port and puts the message to the port the packet came from.
void ReplyPkt(DosPacket* packet, intptr_t res1, intptr_t res2);
// Sends a packet from the calling process's own port to port and waits for the
// reply. Returns res1; res2 is then available through IoErr. Any thread.
intptr_t DoPkt(MsgPort* port, LONG action, intptr_t arg1 = 0, intptr_t arg2 = 0, intptr_t arg3 = 0,
               intptr_t arg4 = 0, intptr_t arg5 = 0);
// res2 of the calling task's last DoPkt.
intptr_t IoErr();
void SetIoErr(intptr_t code);
