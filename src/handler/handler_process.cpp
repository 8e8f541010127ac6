#include "handler/handler_process.h"

#include "base/log.h"
#include "handler/command_relay.h"
#include "handler/dos_packet.h"
#include "handler/parked_packets.h"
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

void WakePoll(HandlerState& state) {
    std::lock_guard<std::mutex> guard(state.hostLock);
    if (state.pollTarget != nullptr) Signal(state.pollTarget, state.pollSignalMask);
}

void RequestPoll(HandlerState& state) {
    state.pollAsked = true;
    WakePoll(state);
}

bool PollAndWait(HandlerState& state, std::chrono::milliseconds limit) {
    // Reads run one at a time and are applied in order: the one after those
    // begun so far begins after this request.
    uint64_t target = state.feedReadsBegun + 1;
    RequestPoll(state);
    auto end = std::chrono::steady_clock::now() + limit;
    while (state.feedReadsDone < target) {
        if (std::chrono::steady_clock::now() > end) return false;
        Delay(1);
    }
    return true;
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
    state.wakeBit = AllocSignal(-1);
    state.wakeMask = 1u << state.wakeBit;
    state.wakes.attach(state.handlerProcess, state.wakeMask);
    state.pollSignalBit = AllocSignal(-1);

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

// From now on a poll is due when the poll signal is set: by the timer every
// pollSeconds, and by RequestPoll.
void startPolls(HandlerState& state) {
    ULONG mask = 1u << state.pollSignalBit;
    double seconds;
    {
        std::lock_guard<std::mutex> guard(state.hostLock);
        state.pollTarget = state.handlerProcess;
        state.pollSignalMask = mask;
        seconds = state.pollSeconds;
    }
    state.timedPolls = seconds > 0;
    if (seconds > 0)
        state.pollTimer = std::make_unique<IntervalSignal>(
            state.handlerProcess, mask,
            std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

void stopPolls(HandlerState& state) {
    {
        std::lock_guard<std::mutex> guard(state.hostLock);
        state.pollTarget = nullptr;
        state.pollSignalMask = 0;
    }
    state.pollTimer.reset();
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
    startPolls(state);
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

// What serving packets keeps between packets.
struct Serving {
    ParkedPackets parked;
    // A die that came while commands were parked: served once none is left.
    DosPacket* heldDie = nullptr;
    PacketTranslation heldDieTranslation;
    Task* heldDieSender = nullptr;
    DosPacket* diePacket = nullptr; // the last die packet served, still unanswered
};

// A log line costs a command only when someone takes it (the task process would
// drop it otherwise).
bool logWanted(HandlerState& state) {
    std::lock_guard<std::mutex> guard(state.hostLock);
    return static_cast<bool>(state.logSink);
}

// Sends a packet's command for its sender; true when the command finished,
// false when it parked (state.command.parkKey says under which key).
bool runCommand(HandlerState& state, Task* sender, const PacketTranslation& t) {
    state.command.sender = sender;
    SendTaskCommand(state, t.code, t.text, t.arg1, t.arg2, t.arg3);
    return state.command.parkKey == 0;
}

// Answers a packet whose command (if any) has finished; a granted die ends serving.
void finish(HandlerState& state, Serving& s, DosPacket* packet, const PacketTranslation& t) {
    answer(state, packet, t);
    if (t.reply == ReplyKind::Die) {
        if (state.command.result == DOSTRUE) state.running = false;
        s.diePacket = packet;
    }
}

// The end of a long wait that was told, for the first packet of key.
void logWaitEnd(HandlerState& state, Serving& s, uintptr_t key) {
    std::string line = s.parked.waitEnded(key, state.pollClock());
    if (!line.empty()) LogInfo("%s", line.c_str());
}

// A read that parked with a plan for its download's worker to answer it
// (state.command.parkedRead) gets the reply of its packet p; a plan that came
// too late (the download ended meanwhile) is dropped, and the read runs again.
void armAnswer(HandlerState& state, ParkedPacket& p) {
    p.answerable = std::move(state.command.parkedRead);
    if (!p.answerable) return;
    MsgPort* port = state.port;
    DosPacket* packet = p.packet;
    if (!p.answerable->arm([port, packet](intptr_t count) { ReplyPacket(port, packet, count, 0); }))
        p.answerable.reset();
}

// The first packet of key, a read that its download's worker answered: the
// task process accounts for it on the handle, and it leaves the queue. False
// for any other.
bool answeredBehind(HandlerState& state, Serving& s, uintptr_t key, ParkedPacket& p) {
    if (!p.answerable || !p.answerable->answered()) return false;
    state.command.sender = p.sender;
    SendTaskCommand(state, TCMD_READ_ANSWERED, "", p.translation.arg1, p.answerable->length(), 0);
    logWaitEnd(state, s, key);
    s.parked.popFirst(key);
    return true;
}

// Sends the parked commands of key again, in order, until one parks again. A
// command that now waits for other work (the listing of the next folder on its
// path) moves to the end of that work's queue.
void resume(HandlerState& state, Serving& s, uintptr_t key) {
    while (ParkedPacket* p = s.parked.first(key)) {
        if (answeredBehind(state, s, key, *p)) continue;
        if (!runCommand(state, p->sender, p->translation)) {
            uintptr_t again = state.command.parkKey;
            if (again == key) {
                s.parked.parkedAgain(key, state.command.waitsFor);
                armAnswer(state, *p);
                return;
            }
            armAnswer(state, s.parked.park(again, p->packet, p->translation, p->sender,
                                           state.command.waitsFor, state.pollClock()));
            logWaitEnd(state, s, key);
            s.parked.popFirst(key);
            continue;
        }
        finish(state, s, p->packet, p->translation);
        logWaitEnd(state, s, key);
        s.parked.popFirst(key);
    }
}

// A packet just taken from the port: logged, then served, or parked behind the
// commands on its open file that wait for data.
void serveNew(HandlerState& state, Serving& s, DosPacket* packet, char* name1, char* name2) {
    Task* sender = packet->dp_Port != nullptr ? packet->dp_Port->mp_SigTask : nullptr;
    state.command.sender = sender;
    PacketTranslation t;
    TranslatePacket(packet, name1, name2, &t);
    if (t.hasLog && logWanted(state)) SendTaskCommand(state, TCMD_LOG, t.logLine, 0, 0, 0);
    if (t.reply == ReplyKind::Die && !s.parked.empty() && s.heldDie == nullptr) {
        s.heldDie = packet;
        s.heldDieTranslation = t;
        s.heldDieSender = sender;
        return;
    }
    uintptr_t key = t.hasCommand ? OpenFileKey(t) : 0;
    if (key != 0 && s.parked.holds(key)) {
        s.parked.park(key, packet, t, sender, "", state.pollClock());
        return;
    }
    if (t.hasCommand && !runCommand(state, sender, t)) {
        armAnswer(state, s.parked.park(state.command.parkKey, packet, t, sender,
                                       state.command.waitsFor, state.pollClock()));
        return;
    }
    finish(state, s, packet, t);
}

// A parked command whose sender was asked to break (SIGBREAKF_CTRL_C) is
// answered with ERROR_BREAK when nothing of it has happened yet: a read, or a
// command that waits for a listing (it runs again from the start otherwise).
// Commands queued on an open file behind a parked one (writes, a close) stay in
// their turn; when the one given up was the one that parked, the next runs now.
void answerBrokenCommands(HandlerState& state, Serving& s) {
    for (uintptr_t key : s.parked.keys()) {
        // A read that its download's worker answered already is not given up.
        auto given = [key](const ParkedPacket& p) {
            bool harmless = p.translation.code == TCMD_READ || OpenFileKey(p.translation) != key;
            return harmless && (SignalsOf(p.sender) & SIGBREAKF_CTRL_C) != 0 &&
                   (!p.answerable || p.answerable->withdraw());
        };
        std::vector<ParkedPacket> taken;
        bool wasFirst = s.parked.takeIf(key, given, taken);
        for (ParkedPacket& p : taken)
            ReplyPacket(state.port, p.packet, p.translation.code == TCMD_READ ? -1 : DOSFALSE,
                        ERROR_BREAK);
        if (wasFirst) resume(state, s, key);
    }
}

// How often the handler process looks at the senders of parked reads.
constexpr long kBreakLookMilliseconds = 100;

// Serves packets while running and the task process serves commands: woken
// parked commands first, then a poll that is due, then new packets. Returns the last die packet,
// still unanswered, or none.
DosPacket* servePackets(HandlerState& state) {
    char name1[512], name2[512];
    Serving s;
    ULONG portMask = 1u << state.port->mp_SigBit;
    ULONG pollMask = 1u << state.pollSignalBit;
    while (state.running && state.taskReady) {
        std::vector<uintptr_t> woken = state.wakes.take();
        for (uintptr_t key : woken) resume(state, s, key);
        if (!s.parked.empty())
            for (const std::string& line : s.parked.longWaits(state.pollClock()))
                LogInfo("%s", line.c_str());
        if (!woken.empty()) continue;
        if (s.heldDie != nullptr && s.parked.empty()) {
            DosPacket* die = s.heldDie;
            s.heldDie = nullptr;
            runCommand(state, s.heldDieSender, s.heldDieTranslation);
            finish(state, s, die, s.heldDieTranslation);
            continue;
        }
        if ((SetSignal(0, pollMask) & pollMask) != 0)
            SendTaskCommand(state, TCMD_POLL, "", 0, 0, 0);
        Message* message = GetMsg(state.port);
        if (message == nullptr) {
            // A poll signal that ends this wait is set again, for the check above.
            ULONG mask = portMask | state.wakeMask | pollMask;
            ULONG got = s.parked.empty() ? Wait(mask) : WaitFor(mask, kBreakLookMilliseconds);
            if ((got & pollMask) != 0) SetSignal(pollMask, pollMask);
            if (!s.parked.empty()) answerBrokenCommands(state, s);
            continue;
        }
        serveNew(state, s, reinterpret_cast<DosPacket*>(message->mn_Node.ln_Name), name1, name2);
    }
    return s.diePacket;
}

// Waits for the task process after a granted die, removes the volume, refuses
// the packets left at the port and answers the die packet, if there is one.
void shutDown(HandlerState& state, bool afterDie, DosPacket* diePacket) {
    stopPolls(state);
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
    FreeSignal(state.wakeBit);
    FreeSignal(state.pollSignalBit);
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
