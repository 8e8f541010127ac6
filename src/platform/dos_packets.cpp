#include "platform/dos_packets.h"

namespace {
thread_local intptr_t lastIoErr = 0;
}

void ReplyPkt(DosPacket* packet, intptr_t res1, intptr_t res2) {
    MsgPort* replyPort = packet->dp_Port;
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    packet->dp_Port = FindTask()->pr_MsgPort;
    Message* message = packet->dp_Link;
    message->mn_Node.ln_Name = reinterpret_cast<char*>(packet);
    PutMsg(replyPort, message);
}

intptr_t DoPkt(MsgPort* port, LONG action, intptr_t arg1, intptr_t arg2, intptr_t arg3,
               intptr_t arg4, intptr_t arg5) {
    MsgPort* replyPort = FindTask()->pr_MsgPort;
    StandardPacket* sp = NewDosRecord<StandardPacket>();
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
    PutMsg(port, &sp->sp_Msg);
    for (;;) {
        WaitPort(replyPort);
        Message* reply = GetMsg(replyPort);
        if (reply == &sp->sp_Msg) break;
    }
    intptr_t res1 = sp->sp_Pkt.dp_Res1;
    lastIoErr = sp->sp_Pkt.dp_Res2;
    FreeDosRecord(sp);
    return res1;
}

intptr_t IoErr() {
    return lastIoErr;
}
void SetIoErr(intptr_t code) {
    lastIoErr = code;
}
