#pragma once
// The command block shared by the handler process and the task process, and the
// relay between them. Exactly one command is in flight: the handler process
// writes the block only while the task process waits, and reads the result only
// after the completion signal; the latched signals order every access.
#include "platform/exec_tasks.h"

#include <atomic>
#include <cstdint>

enum : uint32_t {
    TCMD_LOG = 0,
    TCMD_DIE = 1,
    TCMD_INHIBIT = 2,
    TCMD_LOCATE = 3,
    TCMD_FREE_LOCK = 4,
    TCMD_COPY_DIR = 5,
    TCMD_PARENT = 6,
    TCMD_EXAMINE = 7,
    TCMD_INFO = 8,
    TCMD_SAME_LOCK = 9,
    TCMD_OPEN = 10,
    TCMD_CLOSE = 11,
    TCMD_DELETE = 12,
    TCMD_SEEK = 13,
    TCMD_READ = 14,
    TCMD_WRITE = 15,
    TCMD_CREATE_DIR = 16,
    TCMD_RENAME = 17,
    TCMD_COPY_DIR_FH = 18,
    TCMD_FH_FROM_LOCK = 19,
    TCMD_PARENT_FH = 20,
    TCMD_EXAMINE_FH = 21,
};

struct TaskCommand {
    uint32_t code = 0;
    char text[512] = {}; // log line, or the name exactly as the packet carried it
    intptr_t arg1 = 0;   // addresses or signed values, pointer-wide on the host
    intptr_t arg2 = 0;
    intptr_t arg3 = 0;
    intptr_t result = 0;    // set by the task process; 0 when the command starts
    int32_t error = 0;      // DOS error code set by the task process
    Task* sender = nullptr; // the task that sent the packet being served
};

// The one command block.
extern TaskCommand taskCommand;

// Written once at start-up by the handler process, read by the task process.
extern Task* handlerProcess;
extern ULONG handlerSignalMask;
// Written once at start-up by the task process (before taskReady), read by the
// handler process.
extern Task* taskProcess;
extern ULONG taskSignalMask;
// Written only by the task process: true while commands are served.
extern std::atomic<bool> taskReady;

// Handler process only: stores the command, signals the task process and waits
// for its completion signal. The caller then reads taskCommand.result and error.
// text is cut to 511 characters; nullptr counts as "".
void SendTaskCommand(uint32_t code, const char* text, intptr_t arg1, intptr_t arg2, intptr_t arg3);
