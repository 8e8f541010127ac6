/*
 * Passes one command at a time to the task process through a shared block and sleeps until it is
 * done.
 */
#include "handler/task_command.h"

#include <cstring>

TaskCommand taskCommand;
Task* handlerProcess = nullptr;
ULONG handlerSignalMask = 0;
Task* taskProcess = nullptr;
ULONG taskSignalMask = 0;
std::atomic<bool> taskReady{false};

void SendTaskCommand(uint32_t code, const char* text, intptr_t arg1, intptr_t arg2, intptr_t arg3) {
    taskCommand.code = code;
    taskCommand.arg1 = arg1;
    taskCommand.arg2 = arg2;
    taskCommand.arg3 = arg3;
    // Leaves room for the NUL: 600 characters are cut to 511, and the terminator lands at index
    // 511.
    size_t n = text == nullptr ? 0 : strnlen(text, sizeof taskCommand.text - 1);
    if (n > 0) std::memcpy(taskCommand.text, text, n);
    taskCommand.text[n] = 0;
    taskCommand.result = 0;
    taskCommand.error = 0;
    Signal(taskProcess, taskSignalMask);
    Wait(handlerSignalMask);
}
