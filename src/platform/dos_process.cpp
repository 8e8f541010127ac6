/*
 * Runs each new process as a detached host thread. CreateNewProc prepares the task record and port
 * first, then passes a heap-allocated Start to runProcess, which binds the record to the thread,
 * runs the entry and signals the task that asked to be told of the end.
 */
#include "platform/dos_process.h"

#include "platform/exec_ports.h"
#include "platform/task_registry.h"

#include <algorithm>
#include <memory>
#include <pthread.h>

namespace {
struct Start {
    Process* process;
    NewProcTags tags;
    size_t stackSize;
};

void* runProcess(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    Process* process = start->process;
    char marker = 0;
    // The stack grows downwards, so a local's address serves as its top.
    process->tc_SPUpper = &marker;
    process->tc_SPLower = &marker - start->stackSize;
    BindCurrentTask(process);
    start->tags.NP_Entry();
    if (start->tags.NP_NotifyOnDeathSigTask != nullptr &&
        start->tags.NP_NotifyOnDeathSignalBit >= 0)
        Signal(start->tags.NP_NotifyOnDeathSigTask, 1u << start->tags.NP_NotifyOnDeathSignalBit);
    return nullptr;
}
} // namespace

Process* CreateNewProc(const NewProcTags& tags) {
    Process* process = NewTaskRecord(tags.NP_Name, tags.NP_Priority);
    process->pr_MsgPort = CreatePortFor(process, SIGB_DOS);
    auto start = std::make_unique<Start>();
    start->process = process;
    start->tags = tags;
    // A request for 4096 bytes becomes 8 MiB; only larger requests count.
    start->stackSize = std::max<size_t>(tags.NP_StackSize, 8u << 20);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, start->stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, runProcess, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return nullptr;
    // The new thread frees the Start; after a failed start it is freed here.
    start.release();
    return process;
}
