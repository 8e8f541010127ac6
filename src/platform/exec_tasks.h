#pragma once
#include "platform/types.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

struct MsgPort;

// Host extension: the control files (names such as "@about") that packets from
// a task may run. There are no users on the Amiga; on the host the FUSE bridge
// sets this for each request from the caller (only the mount's owner runs
// control files, and none that writes on a read-only mount). A task starts
// with All.
enum class ControlRights : uint8_t {
    None,     // the name is an ordinary name
    NoWrites, // only those that leave the drive as it is
    All,
};

// A task (or process) of the host layer: a thread with a name and 32 signal bits.
// Bits 0 to 15 are reserved for the system; bit 8 (SIGB_DOS) belongs to the
// process's own message port. Task records live until the program ends, so a
// task identity stays valid after its thread is gone.
constexpr int SIGB_DOS = 8;
constexpr ULONG SIGF_DOS = 1u << SIGB_DOS;
constexpr ULONG SIGBREAKF_CTRL_C = 1u << 12;

struct Task {
    void* tc_SPLower = nullptr;    // lower bound of the task's stack
    void* tc_SPUpper = nullptr;    // upper bound of the task's stack
    MsgPort* pr_MsgPort = nullptr; // the process's own port (signal bit 8)
    LONG priority = 0;

    // Host state; use only through the operations below.
    std::string name;
    std::mutex lock;
    std::condition_variable wake;
    ULONG sigAlloc = 0xFFFF;
    // Changed only under lock; read without it by the task's own short look
    // before it sleeps (see Wait).
    std::atomic<ULONG> sigRecvd{0};
    ControlRights controlRights = ControlRights::All;
};
using Process = Task;

// The calling thread's own task. A thread that the host layer did not start is
// adopted on its first call and named "host thread" until SetTaskName names it.
Task* FindTask(const char* name = nullptr);
// Host extension: renames a task. The handler reads the sender's name only while
// the sender waits for its reply, so renaming between packets is safe.
void SetTaskName(Task* task, const char* name);
// The task's name, never null ("" for an unnamed task).
const char* TaskName(const Task* task);
// Host extension: sets and reads a task's ControlRights (All for no task). As
// with the name, the handler reads them only while the sender waits.
void SetTaskControlRights(Task* task, ControlRights rights);
ControlRights TaskControlRights(Task* task);

// Allocates a free signal bit of the calling task: the given one, or any free
// one (from 31 down) when wanted is -1. Returns -1 when none is free.
int AllocSignal(int wanted);
// Frees a bit of the calling task; -1 is ignored.
void FreeSignal(int bit);
// Sets signals of a task. Latched: a signal sent before the task waits is kept
// until a Wait or SetSignal returns it. Any thread may call it.
void Signal(Task* task, ULONG mask);
// Blocks until one of the bits in mask is set for the calling task, clears only
// the bits it returns and returns them. Returns at once for earlier signals.
ULONG Wait(ULONG mask);
// Host extension: as Wait, but returns 0 once milliseconds have passed without
// one of the bits.
ULONG WaitFor(ULONG mask, long milliseconds);
// Host extension: the signals task has received and not yet taken, as a handler
// reads a sender's tc_SigRecvd to see whether it was asked to break. Any thread.
ULONG SignalsOf(Task* task);
// Returns the calling task's signals before the change and sets the bits of
// mask to those of newSignals. SetSignal(0, 0) only reads.
ULONG SetSignal(ULONG newSignals, ULONG mask);
