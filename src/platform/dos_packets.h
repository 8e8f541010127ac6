#pragma once
#include "platform/dos_records.h"

#include <functional>

// Answers a packet: stores res1 and res2, notes the calling process's port as the
// packet's port and puts the message to the port the packet came from.
void ReplyPkt(DosPacket* packet, intptr_t res1, intptr_t res2);
// Sends a packet from the calling process's own port to port and waits for the
// reply. Returns res1; res2 is then available through IoErr. Any thread.
intptr_t DoPkt(MsgPort* port, LONG action, intptr_t arg1 = 0, intptr_t arg2 = 0, intptr_t arg3 = 0,
               intptr_t arg4 = 0, intptr_t arg5 = 0);
// As DoPkt, but while it waits it asks interrupted() every few ticks; once that
// is true it sends its own task SIGBREAKF_CTRL_C, so that the handler, which
// reads the sender's signals, can give the packet up (ERROR_BREAK). It still
// waits for the reply: the packet's memory stays the caller's until then. The
// break signal is cleared before the packet is sent and after its reply.
intptr_t DoPktBreakable(const std::function<bool()>& interrupted, MsgPort* port, LONG action,
                        intptr_t arg1 = 0, intptr_t arg2 = 0, intptr_t arg3 = 0, intptr_t arg4 = 0,
                        intptr_t arg5 = 0);
// res2 of the calling task's last DoPkt.
intptr_t IoErr();
void SetIoErr(intptr_t code);
