#pragma once
// The commands the handler process sends to the task process, and the relay that
// carries them. Exactly one command is in flight: the handler process writes the
// command block only while the task process waits, and reads the result only
// after the completion signal; the latched signals order every access.
#include "handler/handler_state.h"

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
    TCMD_FLUSH = 22,
    TCMD_SET_FILE_SIZE = 23,
    TCMD_SET_DATE = 24,
    TCMD_CHANGE_POSITION64 = 25,
    TCMD_GET_POSITION64 = 26,
    TCMD_CHANGE_SIZE64 = 27,
    TCMD_GET_SIZE64 = 28,
    TCMD_EXAMINE_DATA = 29,
    TCMD_EXAMINE_DATA_FH = 30,
    // Not from a packet: the handler process sends it when a poll of the
    // drive's changes is due (its timer, or a request).
    TCMD_POLL = 31,
    TCMD_CHANGE_MODE = 32,
    TCMD_SET_PROTECT = 33,
    TCMD_COPY_CONTENT = 34,
    TCMD_REPLACE = 35,
    // Not from a packet: a parked read that its download's worker answered
    // (arg1 the handle, arg2 the count), accounted for on its handle.
    TCMD_READ_ANSWERED = 36,
    TCMD_COUNT = 37, // codes from here on are served as no-ops
};

// Handler process only: stores the command in state.command, signals the task
// process and waits for its completion signal. The caller then reads
// state.command.result and error. text is cut to 511 characters; nullptr counts as "".
void SendTaskCommand(HandlerState& state, uint32_t code, const char* text, intptr_t arg1,
                     intptr_t arg2, intptr_t arg3);
