/*
 * Gives each thread a task record and builds signalling on it. A thread-local pointer names the
 * caller's record, which the allocation and waiting calls look up through FindTask. Signal sets
 * bits under the target's lock and wakes it; Wait and WaitFor sleep on the same lock and
 * condition, then take just the bits they asked for. Bits outside the mask stay latched for a
 * later call.
 */
#include "platform/exec_tasks.h"

#include <chrono>

#include "platform/exec_ports.h"
#include "platform/task_registry.h"

namespace {
thread_local Task* currentTask = nullptr;
}

// Call this on a new thread before anything that uses FindTask, or the thread is first adopted
// under a second record.
void BindCurrentTask(Task* task) {
    currentTask = task;
}

Task* FindTask(const char* name) {
    if (name != nullptr) return FindTaskByName(name);
    if (currentTask == nullptr) {
        Task* task = NewTaskRecord("host thread", 0);
        // The port needs the task record to exist, and creating it also marks SIGB_DOS as
        // allocated.
        task->pr_MsgPort = CreatePortFor(task, SIGB_DOS);
        currentTask = task;
    }
    return currentTask;
}

void SetTaskName(Task* task, const char* name) {
    std::lock_guard<std::mutex> guard(task->lock);
    task->name = name != nullptr ? name : "";
}

const char* TaskName(const Task* task) {
    return task == nullptr ? "" : task->name.c_str();
}

void SetTaskControlRights(Task* task, ControlRights rights) {
    std::lock_guard<std::mutex> guard(task->lock);
    task->controlRights = rights;
}

ControlRights TaskControlRights(Task* task) {
    if (task == nullptr) return ControlRights::All;
    std::lock_guard<std::mutex> guard(task->lock);
    return task->controlRights;
}

int AllocSignal(int wanted) {
    Task* task = FindTask();
    std::lock_guard<std::mutex> guard(task->lock);
    if (wanted >= 0) {
        if (wanted > 31 || (task->sigAlloc & (1u << wanted))) return -1;
        task->sigAlloc |= 1u << wanted;
        // Clears a signal left from the bit's previous user, which would otherwise end the new
        // owner's first Wait at once.
        task->sigRecvd &= ~(1u << wanted);
        return wanted;
    }
    // Only bits 16 to 31 are searched, since the lower ones are reserved; a caller can get one of
    // those only by number, if it is free.
    for (int bit = 31; bit >= 16; --bit) {
        if (!(task->sigAlloc & (1u << bit))) {
            task->sigAlloc |= 1u << bit;
            task->sigRecvd &= ~(1u << bit);
            return bit;
        }
    }
    return -1;
}

void FreeSignal(int bit) {
    if (bit < 0 || bit > 31) return;
    Task* task = FindTask();
    std::lock_guard<std::mutex> guard(task->lock);
    task->sigAlloc &= ~(1u << bit);
}

void Signal(Task* task, ULONG mask) {
    if (task == nullptr) return;
    std::lock_guard<std::mutex> guard(task->lock);
    task->sigRecvd |= mask;
    task->wake.notify_all();
}

ULONG Wait(ULONG mask) {
    Task* task = FindTask();
    std::unique_lock<std::mutex> guard(task->lock);
    // The predicate is tested before sleeping, so an earlier signal is not missed, and again after
    // each wake-up, so unrelated bits do not end the wait.
    task->wake.wait(guard, [&] { return (task->sigRecvd & mask) != 0; });
    ULONG got = task->sigRecvd & mask;
    task->sigRecvd &= ~got;
    return got;
}

ULONG WaitFor(ULONG mask, long milliseconds) {
    Task* task = FindTask();
    std::unique_lock<std::mutex> guard(task->lock);
    if (!task->wake.wait_for(guard, std::chrono::milliseconds(milliseconds),
                             [&] { return (task->sigRecvd & mask) != 0; }))
        return 0;
    ULONG got = task->sigRecvd & mask;
    task->sigRecvd &= ~got;
    return got;
}

ULONG SignalsOf(Task* task) {
    if (task == nullptr) return 0;
    std::lock_guard<std::mutex> guard(task->lock);
    return task->sigRecvd;
}

ULONG SetSignal(ULONG newSignals, ULONG mask) {
    Task* task = FindTask();
    std::lock_guard<std::mutex> guard(task->lock);
    ULONG old = task->sigRecvd;
    // Bits outside mask keep their state. SetSignal(0, SIGBREAKF_CTRL_C), for example, clears a
    // pending break and reports in the result whether it was set.
    task->sigRecvd = (old & ~mask) | (newSignals & mask);
    return old;
}
