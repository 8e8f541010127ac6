#include "handler/handler_process.h"

#include "handler/dos_packet.h"
#include "handler/task_command.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_list.h"
#include "platform/dos_packets.h"
#include "platform/dos_process.h"
#include "platform/dos_time.h"
#include "platform/exec_memory.h"

#include <cstdio>
#include <cstring>

std::atomic<bool> running{false};
MsgPort* handlerPort = nullptr;
BPTR volumeEntry = 0;
DeviceNode* deviceNode = nullptr;

namespace {
// Set when the task process has ended (its death notification).
ULONG taskEndedMask = 0;
int handlerSignalBit = -1;
int taskEndedBit = -1;

bool taskHasEnded() {
    return (SetSignal(0, 0) & taskEndedMask) != 0;
}
} // namespace

DosPacket* TakePacket() {
    WaitPort(handlerPort);
    Message* message = GetMsg(handlerPort);
    return reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
}

void ReplyPacket(DosPacket* packet, intptr_t res1, intptr_t res2) {
    packet->dp_Res1 = res1;
    packet->dp_Res2 = res2;
    MsgPort* replyPort = packet->dp_Port;
    packet->dp_Port = handlerPort;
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
    void* block = AllocVec(sizeof(DosList), MEMF_PUBLIC | MEMF_CLEAR);
    if (block == nullptr) return nullptr;
    auto* entry = new (block) DosList();
    if (!SetEntryName(entry, name)) {
        FreeVec(block);
        return nullptr;
    }
    entry->dol_Type = type;
    return entry;
}

void FreeVolumeEntry(DosList* entry) {
    if (entry->dol_Name != 0) FreeVec(BADDR(entry->dol_Name));
    entry->dol_Name = 0;
    FreeVec(entry);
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

int HandlerMain() {
    running = true;
    taskCommand.sender = nullptr;
    volumeEntry = 0;
    deviceNode = nullptr;
    handlerProcess = FindTask();
    handlerPort = handlerProcess->pr_MsgPort;
    DosPacket* startup = TakePacket();
    handlerSignalBit = AllocSignal(-1);
    handlerSignalMask = 1u << handlerSignalBit;
    taskEndedBit = AllocSignal(-1);
    taskEndedMask = 1u << taskEndedBit;

    DosList* entry = MakeVolumeEntry("GoogleDrive", DLT_VOLUME);
    if (entry == nullptr) {
        running = false;
    } else {
        DateStampNow(&entry->dol_VolumeDate);
        entry->dol_Task = handlerPort;
        entry->dol_Lock = 0;
        entry->dol_LockList = 0;
        entry->dol_DiskType = ID_DOS_DISK;
        AddDosEntry(entry);
        volumeEntry = MKBADDR(entry);
    }
    deviceNode = BADDR<DeviceNode>(startup->dp_Arg3);
    if (deviceNode != nullptr) deviceNode->dn_Task = handlerPort;
    ReplyPacket(startup, DOSTRUE, 0);

    DosPacket* diePacket = nullptr;
    bool afterDie = false;
    if (running) {
        NewProcTags tags;
        tags.NP_Entry = [] { TaskMain(); };
        tags.NP_Priority = 1;
        tags.NP_Name = "Google-Task-Handler";
        tags.NP_StackSize = 32768;
        tags.NP_NotifyOnDeathSigTask = handlerProcess;
        tags.NP_NotifyOnDeathSignalBit = taskEndedBit;
        CreateNewProc(tags);
        // Poll once per tick; a task process that ends without reporting ready
        // (sign-in or account query failed) ends the wait too.
        while (!taskReady && !taskHasEnded()) Delay(1);
        if (taskReady) {
            Delay(1);
            char line[512];
            std::snprintf(
                line, sizeof line,
                "dos handler\n segment:%08lx task_id:%08lx stacksize:%ld signal:%08lx", 0ul,
                (unsigned long)reinterpret_cast<uintptr_t>(handlerProcess),
                (long)((char*)handlerProcess->tc_SPUpper - (char*)handlerProcess->tc_SPLower),
                (unsigned long)taskSignalMask);
            SendTaskCommand(TCMD_LOG, line, 0, 0, 0);
        }

        char name1[512], name2[512];
        PacketTranslation t;
        for (;;) {
            if (!running) {
                afterDie = true;
                break;
            }
            if (!taskReady) break;
            DosPacket* packet = TakePacket();
            taskCommand.sender = packet->dp_Port != nullptr ? packet->dp_Port->mp_SigTask : nullptr;
            TranslatePacket(packet, name1, name2, &t);
            if (t.reply == ReplyKind::CurrentVolume) {
                ReplyPacket(packet, volumeEntry, 0);
                continue;
            }
            if (t.hasLog) SendTaskCommand(TCMD_LOG, t.logLine, 0, 0, 0);
            if (t.hasCommand) SendTaskCommand(t.code, t.text, t.arg1, t.arg2, t.arg3);
            switch (t.reply) {
            case ReplyKind::Result:
                ReplyPacket(packet, taskCommand.result, taskCommand.error);
                break;
            case ReplyKind::ResultAsBptr:
                ReplyPacket(packet, MKBADDR(reinterpret_cast<void*>(taskCommand.result)),
                            taskCommand.error);
                break;
            case ReplyKind::ResultNoError:
                ReplyPacket(packet, taskCommand.result, 0);
                break;
            case ReplyKind::True:
                ReplyPacket(packet, DOSTRUE, 0);
                break;
            case ReplyKind::InfoTrue:
                if (t.arg2 != 0) reinterpret_cast<InfoData*>(t.arg2)->id_VolumeNode = volumeEntry;
                ReplyPacket(packet, DOSTRUE, 0);
                break;
            case ReplyKind::NotKnown:
                ReplyPacket(packet, DOSFALSE, ERROR_ACTION_NOT_KNOWN);
                break;
            case ReplyKind::CurrentVolume:
                break;
            case ReplyKind::Die:
                if (taskCommand.result == DOSTRUE) running = false;
                diePacket = packet;
                break;
            }
        }
    }

    // Shutdown.
    if (afterDie) {
        while (taskReady) Delay(1);
    }
    if (volumeEntry != 0) {
        DosList* entry = BADDR<DosList>(volumeEntry);
        if (RemoveVolumeEntry(entry)) {
            FreeVolumeEntry(entry);
            volumeEntry = 0;
        }
    }
    FreeSignal(handlerSignalBit);
    FreeSignal(taskEndedBit);
    if (deviceNode != nullptr) deviceNode->dn_Task = nullptr;
    if (diePacket != nullptr) {
        ReplyPacket(diePacket, DOSTRUE, 0);
    } else {
        // Ended without a die packet (the task process failed to start): packets
        // that reached the port meanwhile are refused rather than left waiting.
        while (Message* message = GetMsg(handlerPort)) {
            auto* packet = reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name);
            ReplyPacket(packet, DOSFALSE, ERROR_DEVICE_NOT_MOUNTED);
        }
    }
    return 0;
}
