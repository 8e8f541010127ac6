#pragma once
#include "platform/exec_tasks.h"

#include <functional>

// The tags of CreateNewProc that the host layer knows.
struct NewProcTags {
    std::function<void()> NP_Entry;
    const char* NP_Name = "";
    LONG NP_Priority = 0;
    ULONG NP_StackSize = 4096;
    // When set, this task gets the signal bit once the new process has ended.
    Task* NP_NotifyOnDeathSigTask = nullptr;
    int NP_NotifyOnDeathSignalBit = -1;
};

// Starts a process running NP_Entry, with its own task record and port (signal
// bit 8). The host gives every process at least 8 MiB of stack, since the host C
// library and TLS need more than AmigaOS programs do; tc_SPLower and tc_SPUpper
// report the real bounds. Returns the process, or nullptr when no thread starts.
Process* CreateNewProc(const NewProcTags& tags);
