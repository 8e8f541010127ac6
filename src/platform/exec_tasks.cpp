#include "platform/exec_tasks.h"

#include <chrono>
#include <thread>

#include "platform/exec_ports.h"
#include "platform/task_registry.h"

namespace {
thread_local Task* currentTask = nullptr;

// How long a task looks at its signals before it sleeps in Wait: the other
// side of a packet or a command often answers within microseconds (its work
// between two messages is short), and a signal seen while looking costs
// neither this thread's sleep nor the wake of it, each tens of microseconds.
// Only where another core can run the other side meanwhile.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(30);

bool lookBeforeSleeping() {
    static const bool worth = std::thread::hardware_concurrency() >= 4;
    return worth;
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True when one of mask's signals came within kLookBeforeSleeping (or was
// there already).
bool cameSoon(const Task* task, ULONG mask) {
    if ((task->sigRecvd.load(std::memory_order_acquire) & mask) != 0) return true;
    if (!lookBeforeSleeping()) return false;
    auto end = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    do {
        for (int i = 0; i < 32; ++i) {
            if ((task->sigRecvd.load(std::memory_order_acquire) & mask) != 0) return true;
            relax();
        }
    } while (std::chrono::steady_clock::now() < end);
    return false;
}
} // namespace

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

// The wake is given once the lock is free, so that the woken task does not
// wait for it at once; the record outlives every thread (see Task).
void Signal(Task* task, ULONG mask) {
    if (task == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(task->lock);
        task->sigRecvd |= mask;
    }
    task->wake.notify_all();
}

ULONG Wait(ULONG mask) {
    Task* task = FindTask();
    cameSoon(task, mask);
    std::unique_lock<std::mutex> guard(task->lock);
    task->wake.wait(guard, [&] { return (task->sigRecvd & mask) != 0; });
    ULONG got = task->sigRecvd & mask;
    task->sigRecvd &= ~got;
    return got;
}

ULONG WaitFor(ULONG mask, long milliseconds) {
    Task* task = FindTask();
    if (milliseconds > 0) cameSoon(task, mask);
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
