#include "handler/task_process.h"

#include "backend/http_layer.h"
#include "backend/settings.h"
#include "handler/command_relay.h"
#include "handler/drive_poll.h"
#include "handler/files_at_shutdown.h"
#include "handler/handler_process.h"
#include "handler/status_sections.h"
#include "platform/dos_packets.h"
#include "support/file_reading.h"
#include "volume/content_copies.h"
#include "volume/directory_changes.h"
#include "volume/examine_data.h"
#include "volume/file_dates.h"
#include "volume/file_handles.h"
#include "volume/file_modes.h"
#include "volume/file_positions.h"
#include "volume/file_replace.h"
#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/trash_folder.h"
#include "volume/write_back.h"

#include <cstdio>
#include <iterator>

namespace {
// Sets one of the host's choices under the lock that guards them.
template <typename T> void setHostChoice(T HandlerState::*field, T value) {
    HandlerState& state = TheHandlerState();
    std::lock_guard<std::mutex> guard(state.hostLock);
    state.*field = std::move(value);
}
} // namespace

void SetLogSink(LogSink sink) {
    setHostChoice(&HandlerState::logSink, std::move(sink));
}

void SetChangeSink(ChangeSink sink) {
    setHostChoice(&HandlerState::changeSink, std::move(sink));
}

void SetPollInterval(double seconds) {
    setHostChoice(&HandlerState::pollSeconds, seconds > 0 ? seconds : 0.0);
}

void SetPollClock(std::function<double()> clock) {
    if (!clock)
        clock = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    setHostChoice(&HandlerState::pollClock, std::move(clock));
}

StatusSnapshot ReadStatus(double seconds) {
    return TheHandlerState().status.read(seconds);
}

void SetBackendFactory(BackendFactory factory) {
    setHostChoice(&HandlerState::backendFactory, std::move(factory));
}

void SetLocalNames(LocalNames names) {
    setHostChoice(&HandlerState::localNames, std::move(names));
}

bool HandOverToLockHandler(HandlerState& state, cCloudHandler& h) {
    MsgPort* lockHandler = FindPort("dos_lock_handler_port");
    if (lockHandler == nullptr) return false;
    if (state.deviceNode != nullptr) state.deviceNode->dn_Task = lockHandler;
    for (CloudNode* node : h.nodes) {
        for (FileLock* lock : node->locks)
            DoPkt(lockHandler, ACTION_LOCK_HANDOVER, 1, reinterpret_cast<intptr_t>(lock));
        for (cBuffer* handle : node->handles)
            DoPkt(lockHandler, ACTION_LOCK_HANDOVER, 2, reinterpret_cast<intptr_t>(handle));
    }
    while (Message* message = GetMsg(state.port)) PutMsg(lockHandler, message);
    return true;
}

namespace {
using CommandFunction = void (*)(HandlerState&, cCloudHandler&, TaskCommand&);

void logLine(HandlerState& state, cCloudHandler&, TaskCommand& cmd) {
    std::lock_guard<std::mutex> guard(state.hostLock);
    if (state.logSink) state.logSink(cmd.text);
}

// Without a lock handler, nobody takes the open files over: those being written
// are closed (uploaded) here. Packets still queued are the handler process's.
void die(HandlerState& state, cCloudHandler& h, TaskCommand& cmd) {
    if (!HandOverToLockHandler(state, h)) CloseWritersAtShutdown(h);
    drainUploads(h);
    cmd.result = DOSTRUE;
}

void inhibit(HandlerState&, cCloudHandler& h, TaskCommand& cmd) {
    cmd.result = h.lockCount == 0 ? DOSTRUE : DOSFALSE;
}

// A name beginning with "@" that names no object runs its control file first
// (when it is one, and the sender may run control files); then it is located
// like any name. An object on the drive named like a control file is that
// object, and runs nothing.
void locate(HandlerState&, cCloudHandler& h, TaskCommand& cmd) {
    if (cmd.text[0] == '@' && TaskControlRights(cmd.sender) != ControlRights::None &&
        resolveFromLock(h, cmd.arg1, cmd.text).error == ERROR_OBJECT_NOT_FOUND)
        h.specialFile(cString(cmd.text));
    volumeLocate(h, cmd);
}

// A volume operation as a row of the table.
template <void (*Operation)(cCloudHandler&, TaskCommand&)>
void volume(HandlerState&, cCloudHandler& h, TaskCommand& cmd) {
    Operation(h, cmd);
}

// How a command's requests run: on the task process, or, for a change whose
// answer only its caller waits for, beside it (backend/beside_requests.h).
enum class Requests { Here, Beside };

struct CommandRow {
    uint32_t code;
    CommandFunction run;
    Requests requests = Requests::Here;
};

constexpr CommandRow commands[] = {
    {TCMD_LOG, logLine},
    {TCMD_DIE, die},
    {TCMD_INHIBIT, inhibit},
    {TCMD_LOCATE, locate},
    {TCMD_FREE_LOCK, volume<volumeFreeLock>},
    {TCMD_COPY_DIR, volume<volumeCopyDir>},
    {TCMD_PARENT, volume<volumeParent>},
    {TCMD_EXAMINE, volume<volumeExamine>},
    {TCMD_INFO, volume<volumeInfo>},
    {TCMD_SAME_LOCK, volume<volumeSameLock>},
    {TCMD_OPEN, volume<volumeOpen>},
    {TCMD_CLOSE, volume<volumeClose>},
    {TCMD_DELETE, volume<volumeDelete>, Requests::Beside},
    {TCMD_SEEK, volume<volumeSeek>},
    {TCMD_READ, volume<volumeRead>},
    {TCMD_WRITE, volume<volumeWrite>},
    {TCMD_CREATE_DIR, volume<volumeCreateDir>, Requests::Beside},
    {TCMD_RENAME, volume<volumeRename>, Requests::Beside},
    {TCMD_COPY_DIR_FH, volume<volumeCopyDirFh>},
    {TCMD_FH_FROM_LOCK, volume<volumeFhFromLock>},
    {TCMD_PARENT_FH, volume<volumeParentFh>},
    {TCMD_EXAMINE_FH, volume<volumeExamineFh>},
    {TCMD_FLUSH, volume<volumeFlush>},
    {TCMD_SET_FILE_SIZE, volume<volumeSetFileSize>},
    {TCMD_SET_DATE, volume<volumeSetDate>, Requests::Beside},
    {TCMD_CHANGE_POSITION64, volume<volumeChangePosition64>},
    {TCMD_GET_POSITION64, volume<volumeGetPosition64>},
    {TCMD_CHANGE_SIZE64, volume<volumeChangeSize64>},
    {TCMD_GET_SIZE64, volume<volumeGetSize64>},
    {TCMD_EXAMINE_DATA, volume<volumeExamineData>},
    {TCMD_EXAMINE_DATA_FH, volume<volumeExamineDataFh>},
    {TCMD_POLL, PollDrive},
    {TCMD_CHANGE_MODE, volume<volumeChangeMode>},
    {TCMD_SET_PROTECT, volume<volumeSetProtect>, Requests::Beside},
    {TCMD_COPY_CONTENT, volume<volumeCopyContent>},
    {TCMD_REPLACE, volume<volumeReplace>},
    {TCMD_READ_ANSWERED, volume<volumeReadAnswered>},
};

constexpr bool oneRowPerCodeInOrder() {
    if (std::size(commands) != TCMD_COUNT) return false;
    for (uint32_t code = 0; code < TCMD_COUNT; ++code)
        if (commands[code].code != code) return false;
    return true;
}
static_assert(oneRowPerCodeInOrder(), "the table holds every command code at its own index");

// Makes the back-end, signs in and asks for the account; none when it cannot serve.
std::unique_ptr<cCloudHandler> startBackend(HandlerState& state) {
    std::unique_ptr<cCloudHandler> backend;
    LocalNames names;
    {
        std::lock_guard<std::mutex> guard(state.hostLock);
        if (state.backendFactory) backend = state.backendFactory();
        names = state.localNames;
    }
    if (!backend) return nullptr;
    backend->volumePort = state.port;
    backend->volumeEntry = state.volumeEntry;
    backend->wakeHandler = [&state](uintptr_t key) { state.wakes.wake(key); };
    backend->wakePoll = [&state] { WakePoll(state); };
    backend->init();
    backend->loadCodePage(names.characterSet.c_str());
    backend->selectCodePage(names.characterSet.c_str());
    backend->documentExtensions = names.documentExtensions;
    initTrashFolder(*backend, names.trashFolder);
    backend->auth(false);
    if (!backend->isAuthorised() || !backend->about() || !backend->openRoot()) return nullptr;
    backend->startUploads();
    // The change feed from now on: what changes after this shows at a poll.
    TakeChangeToken(*backend);
    return backend;
}
} // namespace

namespace {
// A command as it comes again once parked: its code, sender, arguments and text.
std::string commandIdentity(const TaskCommand& cmd) {
    char head[160];
    std::snprintf(head, sizeof head, "%u %p %jd %jd %jd ", cmd.code, static_cast<void*>(cmd.sender),
                  static_cast<intmax_t>(cmd.arg1), static_cast<intmax_t>(cmd.arg2),
                  static_cast<intmax_t>(cmd.arg3));
    return head + std::string(cmd.text);
}
} // namespace

void DispatchCommand(HandlerState& state, cCloudHandler& h, TaskCommand& cmd) {
    if (cmd.code >= std::size(commands)) return;
    settleClosedReaders(h, kClosedReadersWaiting);
    h.waitKey = 0;
    h.waitsFor.clear();
    h.listingsFailedNow.clear();
    h.beside.beginRun(commands[cmd.code].requests == Requests::Beside ? commandIdentity(cmd) : "");
    commands[cmd.code].run(state, h, cmd);
    h.beside.endRun(h.waitKey != 0 || cmd.parkKey != 0);
    // An operation that waits for network work parks: its answer so far is
    // dropped, and it runs again from the start once the work is done.
    if (h.waitKey != 0 && cmd.code != TCMD_POLL) {
        cmd.parkKey = h.waitKey;
        cmd.result = 0;
        cmd.error = 0;
    }
    if (cmd.parkKey != 0)
        std::snprintf(cmd.waitsFor, sizeof cmd.waitsFor, "%s", h.waitsFor.c_str());
    else
        cmd.parkedRead.reset();
    h.waitKey = 0;
    h.waitsFor.clear();
}

void TaskMain(HandlerState& state) {
    // The platform's standard library and windowing interfaces are always
    // present on the host; nothing to open.
    state.taskProcess = FindTask();
    state.feed = FeedSchedule();
    state.pollAsked = false;
    int bit = AllocSignal(-1);
    int statusBit = AllocSignal(-1);
    state.taskSignalMask = 1u << bit;
    state.statusSignalMask = 1u << statusBit;
    StartHttpLibrary();
    std::unique_ptr<cCloudHandler> backend = startBackend(state);
    if (backend) {
        Task* self = state.taskProcess;
        ULONG statusMask = state.statusSignalMask;
        state.status.setAsk([self, statusMask] { Signal(self, statusMask); });
        state.taskReady = true;
        for (;;) {
            ULONG got = Wait(state.taskSignalMask | statusMask);
            if ((got & statusMask) != 0) PublishStatusIfAsked(state, *backend);
            if ((got & state.taskSignalMask) == 0) continue;
            uint32_t code = state.command.code;
            backend->caller = state.command.sender;
            DispatchCommand(state, *backend, state.command);
            backend->caller = nullptr;
            // A status asked for during the command is built before the reply.
            PublishStatusIfAsked(state, *backend);
            Signal(state.handlerProcess, state.handlerSignalMask);
            // The reply is on its way: what the commands left for later is
            // done while no other command waits. A reader that closed just
            // now waits for the next command's reply: a program that reads
            // files in turn opens the next at once, and that open (which
            // begins its download) should not wait for the cache's disk.
            ULONG commandMask = state.taskSignalMask;
            settleClosedReaders(*backend, code == TCMD_CLOSE ? 1 : 0,
                                [commandMask] { return (SetSignal(0, 0) & commandMask) == 0; });
            if (code == TCMD_DIE) break;
        }
        state.status.setAsk(nullptr);
        settleClosedReaders(*backend);
    }
    backend.reset();
    StopHttpLibrary();
    FreeSignal(statusBit);
    FreeSignal(bit);
    state.taskReady = false;
}
