/*
 * Carries packets to a handler's port and back, and keeps the second result for each thread.
 * sendAndWait builds the packet, sends it and sleeps on the caller's own port until that same
 * message returns. ReplyPkt is the other end of the exchange. DoPkt and DoPktBreakable differ only
 * in whether they pass a break check.
 */
#include "platform/dos_packets.h"

namespace {
thread_local intptr_t lastIoErr = 0;
}

void ReplyPkt(DosPacket* packet, intptr_t res1, intptr_t res2) {
    // Read first, because dp_Port is overwritten below with the answering process's port.
    MsgPort* replyPort = packet->dp_Port;
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    packet->dp_Port = FindTask()->pr_MsgPort;
    Message* message = packet->dp_Link;
    message->mn_Node.ln_Name = reinterpret_cast<char*>(packet);
    // Comes last: once the message is back, the sender may free the packet.
    PutMsg(replyPort, message);
}

namespace {
intptr_t sendAndWait(const std::function<bool()>* interrupted, MsgPort* port, LONG action,
                     intptr_t arg1, intptr_t arg2, intptr_t arg3, intptr_t arg4, intptr_t arg5) {
    MsgPort* replyPort = FindTask()->pr_MsgPort;
    StandardPacket* sp = NewDosRecord<StandardPacket>();
    // When both fail, the missing port decides the error code.
    if (sp == nullptr || port == nullptr) {
        FreeDosRecord(sp);
        lastIoErr = port == nullptr ? ERROR_DEVICE_NOT_MOUNTED : ERROR_NO_FREE_STORE;
        return DOSFALSE;
    }
    sp->sp_Msg.mn_Node.ln_Name = reinterpret_cast<char*>(&sp->sp_Pkt);
    sp->sp_Msg.mn_ReplyPort = replyPort;
    sp->sp_Pkt.dp_Link = &sp->sp_Msg;
    sp->sp_Pkt.dp_Port = replyPort;
    sp->sp_Pkt.dp_Type = action;
    sp->sp_Pkt.dp_Arg1 = arg1;
    sp->sp_Pkt.dp_Arg2 = arg2;
    sp->sp_Pkt.dp_Arg3 = arg3;
    sp->sp_Pkt.dp_Arg4 = arg4;
    sp->sp_Pkt.dp_Arg5 = arg5;
    // Clears a break left from earlier, which the handler could take as meant for this packet.
    if (interrupted != nullptr) SetSignal(0, SIGBREAKF_CTRL_C);
    PutMsg(port, &sp->sp_Msg);
    bool broke = false;
    ULONG portBit = 1u << replyPort->mp_SigBit;
    for (;;) {
        Message* reply = GetMsg(replyPort);
        if (reply == &sp->sp_Msg) break;
        if (reply != nullptr) continue; // not ours: dropped
        if (interrupted == nullptr) {
            WaitPort(replyPort);
        } else if (WaitFor(portBit, 40) == 0 && !broke && (*interrupted)()) {
            // The break is signalled once; the loop then goes on until the reply comes.
            broke = true;
            Signal(FindTask(), SIGBREAKF_CTRL_C);
        }
    }
    if (interrupted != nullptr) SetSignal(0, SIGBREAKF_CTRL_C);
    // Both results are copied out before the record that holds them is freed.
    intptr_t res1 = sp->sp_Pkt.dp_Res1;
    lastIoErr = sp->sp_Pkt.dp_Res2;
    FreeDosRecord(sp);
    return res1;
}
} // namespace

intptr_t DoPkt(MsgPort* port, LONG action, intptr_t arg1, intptr_t arg2, intptr_t arg3,
               intptr_t arg4, intptr_t arg5) {
    return sendAndWait(nullptr, port, action, arg1, arg2, arg3, arg4, arg5);
}

intptr_t DoPktBreakable(const std::function<bool()>& interrupted, MsgPort* port, LONG action,
                        intptr_t arg1, intptr_t arg2, intptr_t arg3, intptr_t arg4, intptr_t arg5) {
    return sendAndWait(&interrupted, port, action, arg1, arg2, arg3, arg4, arg5);
}

intptr_t IoErr() {
    return lastIoErr;
}
void SetIoErr(intptr_t code) {
    lastIoErr = code;
}
