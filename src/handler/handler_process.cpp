#include "handler/handler_process.h"

#include "handler/command_relay.h"
#include "handler/dos_packet.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_list.h"
#include "platform/dos_packets.h"
#include "platform/dos_process.h"
#include "platform/dos_time.h"

#include <cstdio>
#include <cstring>

HandlerState& TheHandlerState() {
    static HandlerState state;
    return state;
}

DosPacket* TakePacket(MsgPort* port) {
    WaitPort(port);
    Message* message = GetMsg(port);
    return reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
}

void ReplyPacket(MsgPort* port, DosPacket* packet, intptr_t res1, intptr_t res2) {
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    MsgPort* replyPort = packet->dp_Port;
    packet->dp_Port = port;
    Message* message = packet->dp_Link;
    message->mn_Node.ln_Name = reinterpret_cast<char*>(packet);
    message->mn_Node.ln_Succ = nullptr;
    message->mn_Node.ln_Pred = nullptr;
    PutMsg(replyPort, message);
}

bool SetEntryName(DosList* entry, const char* name) {
    unsigned char* block = AllocBcplString(name);
    if (block == nullptr) return false;
    if (entry->dol_Name != 0) FreeVec(BADDR(entry->dol_Name));
    entry->dol_Name = MKBADDR(block);
    return true;
}

DosList* MakeVolumeEntry(const char* name, LONG type) {
    DosList* entry = NewDosRecord<DosList>();
    if (entry == nullptr) return nullptr;
    if (!SetEntryName(entry, name)) {
        FreeDosRecord(entry);
        return nullptr;
    }
    entry->dol_Type = type;
    return entry;
}

void FreeVolumeEntry(DosList* entry) {
    if (entry->dol_Name != 0) FreeVec(BADDR(entry->dol_Name));
    entry->dol_Name = 0;
    FreeDosRecord(entry);
}

bool RemoveVolumeEntry(DosList* entry) {
    ULONG flags =
        entry->dol_Type == DLT_DEVICE ? (LDF_DEVICES | LDF_WRITE) : (LDF_VOLUMES | LDF_WRITE);
    for (int attempt = 0; attempt < 100; ++attempt) {
        DosList* list = AttemptLockDosList(flags);
        if (list == nullptr || reinterpret_cast<uintptr_t>(list) == 1) {
            while (Message* message = GetMsg(entry->dol_Task)) {
                auto* packet = reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
                ReplyPkt(packet, DOSFALSE, ERROR_ACTION_NOT_KNOWN);
            }
            Delay(5);
            continue;
        }
        RemDosEntry(entry);
        UnLockDosList(flags);
        return true;
    }
    return false;
}

namespace {
bool taskHasEnded(const HandlerState& state) {
    return (SetSignal(0, 0) & state.taskEndedMask) != 0;
}

// Takes the start-up packet, registers the volume and answers the packet. running
// stays false when the volume entry cannot be made.
void registerVolume(HandlerState& state) {
    state.running = true;
    state.command.sender = nullptr;
    state.volumeEntry = 0;
    state.deviceNode = nullptr;
    state.handlerProcess = FindTask();
    state.port = state.handlerProcess->pr_MsgPort;
    DosPacket* startup = TakePacket(state.port);
    state.handlerSignalBit = AllocSignal(-1);
    state.handlerSignalMask = 1u << state.handlerSignalBit;
    state.taskEndedBit = AllocSignal(-1);
    state.taskEndedMask = 1u << state.taskEndedBit;

    DosList* entry = MakeVolumeEntry("GoogleDrive", DLT_VOLUME);
    if (entry == nullptr) {
        state.running = false;
    } else {
        DateStampNow(&entry->dol_VolumeDate);
        entry->dol_Task = state.port;
        entry->dol_Lock = 0;
        entry->dol_LockList = 0;
        entry->dol_DiskType = ID_DOS_DISK;
        AddDosEntry(entry);
        state.volumeEntry = MKBADDR(entry);
    }
    state.deviceNode = BADDR<DeviceNode>(startup->dp_Arg3);
    if (state.deviceNode != nullptr) state.deviceNode->dn_Task = state.port;
    ReplyPacket(state.port, startup, DOSTRUE, 0);
}

// Starts the task process and waits until it serves commands or has ended (sign-in
// or the account query failed); once it serves, logs the handler's own line.
void startTaskProcess(HandlerState& state) {
    NewProcTags tags;
    tags.NP_Entry = [&state] { TaskMain(state); };
    tags.NP_Priority = 1;
    tags.NP_Name = "Google-Task-Handler";
    tags.NP_StackSize = 32768;
    tags.NP_NotifyOnDeathSigTask = state.handlerProcess;
    tags.NP_NotifyOnDeathSignalBit = state.taskEndedBit;
    CreateNewProc(tags);
    // Poll once per tick.
    while (!state.taskReady && !taskHasEnded(state)) Delay(1);
    if (!state.taskReady) return;
    Delay(1);
    Task* self = state.handlerProcess;
    char line[512];
    std::snprintf(line, sizeof line,
                  "dos handler\n segment:%08lx task_id:%08lx stacksize:%ld signal:%08lx", 0ul,
                  (unsigned long)reinterpret_cast<uintptr_t>(self),
                  (long)((char*)self->tc_SPUpper - (char*)self->tc_SPLower),
                  (unsigned long)state.taskSignalMask);
    SendTaskCommand(state, TCMD_LOG, line, 0, 0, 0);
}

// Answers packet as t says, from the result of its command (if it had one).
void answer(HandlerState& state, DosPacket* packet, const PacketTranslation& t) {
    const TaskCommand& done = state.command;
    switch (t.reply) {
    case ReplyKind::Result:
        ReplyPacket(state.port, packet, done.result, done.error);
        break;
    case ReplyKind::ResultAsBptr:
        ReplyPacket(state.port, packet, MKBADDR(reinterpret_cast<void*>(done.result)), done.error);
        break;
    case ReplyKind::ResultNoError:
        ReplyPacket(state.port, packet, done.result, 0);
        break;
    case ReplyKind::True:
        ReplyPacket(state.port, packet, DOSTRUE, 0);
        break;
    case ReplyKind::InfoTrue:
        if (t.arg2 != 0) reinterpret_cast<InfoData*>(t.arg2)->id_VolumeNode = state.volumeEntry;
        ReplyPacket(state.port, packet, DOSTRUE, 0);
        break;
    case ReplyKind::NotKnown:
        ReplyPacket(state.port, packet, DOSFALSE, ERROR_ACTION_NOT_KNOWN);
        break;
    case ReplyKind::CurrentVolume:
        ReplyPacket(state.port, packet, state.volumeEntry, 0);
        break;
    case ReplyKind::Die:
        break; // answered at the end of the shutdown
    }
}

// Serves packets while running and the task process serves commands. Returns the
// last die packet, still unanswered, or none.
DosPacket* servePackets(HandlerState& state) {
    char name1[512], name2[512];
    PacketTranslation t;
    DosPacket* diePacket = nullptr;
    while (state.running && state.taskReady) {
        DosPacket* packet = TakePacket(state.port);
        state.command.sender = packet->dp_Port != nullptr ? packet->dp_Port->mp_SigTask : nullptr;
        TranslatePacket(packet, name1, name2, &t);
        if (t.hasLog) SendTaskCommand(state, TCMD_LOG, t.logLine, 0, 0, 0);
        if (t.hasCommand) SendTaskCommand(state, t.code, t.text, t.arg1, t.arg2, t.arg3);
        answer(state, packet, t);
        if (t.reply == ReplyKind::Die) {
            if (state.command.result == DOSTRUE) state.running = false;
            diePacket = packet;
        }
    }
    return diePacket;
}

// Waits for the task process after a granted die, removes the volume, refuses
// the packets left at the port and answers the die packet, if there is one.
void shutDown(HandlerState& state, bool afterDie, DosPacket* diePacket) {
    if (afterDie) {
        while (state.taskReady) Delay(1);
    }
    if (state.volumeEntry != 0) {
        DosList* entry = BADDR<DosList>(state.volumeEntry);
        if (RemoveVolumeEntry(entry)) {
            FreeVolumeEntry(entry);
            state.volumeEntry = 0;
        }
    }
    FreeSignal(state.handlerSignalBit);
    FreeSignal(state.taskEndedBit);
    if (state.deviceNode != nullptr) state.deviceNode->dn_Task = nullptr;
    // Packets that reached the port after the die packet (or, after a failed
    // start-up, at any time) while the device still named this port: no lock
    // handler took them, so they are refused rather than left waiting.
    while (Message* message = GetMsg(state.port)) {
        auto* packet = reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
        ReplyPacket(state.port, packet, DOSFALSE, ERROR_DEVICE_NOT_MOUNTED);
    }
    if (diePacket != nullptr) ReplyPacket(state.port, diePacket, DOSTRUE, 0);
}
} // namespace

int HandlerMain(HandlerState& state) {
    registerVolume(state);
    DosPacket* diePacket = nullptr;
    bool afterDie = false;
    if (state.running) {
        startTaskProcess(state);
        diePacket = servePackets(state);
        afterDie = !state.running;
    }
    shutDown(state, afterDie, diePacket);
    return 0;
}
