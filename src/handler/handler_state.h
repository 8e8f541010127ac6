#pragma once
// The state of one mounted volume's handler: what its handler process and its task
// process share, and what the host chose for them before mounting. Each field says
// who writes it and who reads it. The handler's functions take the state as an
// argument; only the DOS client (which starts the handler process) and the host
// settings below reach it through TheHandlerState().
#include "backend/cloud_handler.h"
#include "backend/settings.h"
#include "handler/status_board.h"
#include "handler/wake_list.h"
#include "platform/dos_records.h"
#include "platform/interval_signal.h"
#include "volume/remote_changes.h"
#include "volume/task_command.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Makes the back-end object; the task process calls it once at start-up.
using BackendFactory = std::function<std::unique_ptr<cCloudHandler>()>;
// Receives a packet's log line (TCMD_LOG) on the task process.
using LogSink = std::function<void(const char*)>;
// Receives, on the task process, what a poll of the drive's changes altered in
// what the volume shows. It must not wait for the handler (it runs while a
// command does): a front end notes what to invalidate and returns.
using ChangeSink = std::function<void(const std::vector<ShownChange>&)>;
// How a front end wants local names: the character set selected at start-up (a
// code page's table name, or "UTF-8"), and whether documents are named with
// their export format's extension and read without asking.
struct LocalNames {
    std::string characterSet = kCodePageName;
    bool documentExtensions = false;
    // The drive's trash is reachable as ".Trash" in the root.
    bool trashFolder = true;
};

// When the task process reads the change feed next (drive_poll.cpp). Task
// process only.
struct FeedSchedule {
    bool reading = false;    // a read was begun and is not yet taken
    int failuresInRow = 0;   // reads that failed since the last that succeeded
    double retryAt = 0;      // on pollClock: no timed read begins before this
    double lastReadAt = 0;   // wall clock: when the last read ended (0: none yet)
    std::string lastFailure; // why the last failed read failed
};

struct HandlerState {
    // --- The host's choices: written by any host thread, read by the task process
    // at start-up (the factory) and for every log line (the sink); guarded by hostLock.
    std::mutex hostLock;
    BackendFactory backendFactory; // null: the task process ends at once, the mount fails
    LogSink logSink;               // null: log lines are dropped
    ChangeSink changeSink;         // null: nobody is told
    // Seconds between timed polls of the drive's changes, read by the handler
    // process at start-up; 0: polls only on request.
    double pollSeconds = 0;
    // The handler process and its poll signal while it serves packets (null
    // otherwise): RequestPoll signals it. Set and cleared by the handler process.
    Task* pollTarget = nullptr;
    ULONG pollSignalMask = 0;
    LocalNames localNames; // the task process applies it at start-up
    // Seconds on a monotonic clock, read by the task process for the feed's
    // back-off and by the handler process for how long parked commands wait
    // (SetPollClock, before the handler starts).
    std::function<double()> pollClock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Wall-clock seconds since the epoch, for what the status shows.
    std::function<double()> wallClock = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A poll was asked for (RequestPoll): the next poll reads the feed whatever
    // its back-off. Set by any thread, cleared by the task process.
    std::atomic<bool> pollAsked{false};
    // The timer sets the poll signal (pollSeconds was above 0 at start-up); else
    // a poll reads the feed only when asked. Set by the handler process before
    // its first poll, read by the task process.
    std::atomic<bool> timedPolls{false};
    // Reads of the change feed begun and applied (or failed) since the program
    // started: written by the task process, read by anyone waiting for a poll.
    // A read counts as begun before its first request can go out.
    std::atomic<uint64_t> feedReadsBegun{0};
    std::atomic<uint64_t> feedReadsDone{0};

    // --- Written by the handler process at start-up, before it starts the task
    // process; read by the task process afterwards.
    Task* handlerProcess = nullptr; // the handler process itself
    MsgPort* port = nullptr;        // its port: packets arrive here, every lock names it
    ULONG handlerSignalMask = 0;    // the relay's completion signal (one bit of its own)
    // The volume's DOS list entry, 0 when none; the handler process allocates and
    // frees it.
    BPTR volumeEntry = 0;
    // The device node of the start-up packet, owned by the DOS client. dn_Task is
    // set by the handler process at start-up and shutdown, and by the task process
    // at the hand-over to a lock handler.
    DeviceNode* deviceNode = nullptr;

    // --- Handler process only.
    int handlerSignalBit = -1;                 // the bit of handlerSignalMask
    int taskEndedBit = -1;                     // signalled when the task process has ended
    ULONG taskEndedMask = 0;                   // 1 << taskEndedBit
    int pollSignalBit = -1;                    // the bit of pollSignalMask: a poll is due
    std::unique_ptr<IntervalSignal> pollTimer; // sets it every pollSeconds
    // Packets are served; false after a granted ACTION_DIE or a failed start-up.
    std::atomic<bool> running{false};
    int wakeBit = -1; // signalled through wakes
    ULONG wakeMask = 0;

    // --- Parked commands that may now finish: the back-end's transfer threads
    // add keys, the handler process takes them (attached at start-up).
    WakeList wakes;

    // --- Task process only: the change feed's schedule, and the status asks
    // answered by its last build.
    FeedSchedule feed;
    uint64_t statusAsksBuilt = 0;

    // --- The status for `cirrusvol status`: read by any thread, built by the
    // task process (handler/status_sections.h) when its statusSignalMask is set.
    StatusBoard status;

    // --- Written by the task process: the first two once at start-up, before
    // taskReady; the handler process reads them to send commands.
    Task* taskProcess = nullptr;
    ULONG taskSignalMask = 0;   // the relay's command signal
    ULONG statusSignalMask = 0; // asks for a status build (StatusBoard's ask)
    // True while commands are served; read by the handler process and the host.
    std::atomic<bool> taskReady{false};

    // --- The one command block. The handler process writes it while the task
    // process waits and reads the answer after the completion signal; the task
    // process executes it in between. The relay's latched signals order every access.
    TaskCommand command;
};

// The handler of this process (one volume). A second volume would get a
// HandlerState of its own, passed to HandlerMain by whoever starts its process.
HandlerState& TheHandlerState();
