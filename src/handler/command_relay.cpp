/*
 * Fills the shared command block, wakes the task process and blocks until it signals back,
 * clearing first what the previous command left.
 */
#include "handler/command_relay.h"

#include <cstring>

void SendTaskCommand(HandlerState& state, uint32_t code, const char* text, intptr_t arg1,
                     intptr_t arg2, intptr_t arg3) {
    TaskCommand& command = state.command;
    command.code = code;
    command.arg1 = arg1;
    command.arg2 = arg2;
    command.arg3 = arg3;
    size_t n = text == nullptr ? 0 : strnlen(text, sizeof command.text - 1);
    if (n > 0) std::memcpy(command.text, text, n);
    command.text[n] = 0;
    command.result = 0;
    command.error = 0;
    command.parkKey = 0;
    command.waitsFor[0] = 0;
    command.parkedRead.reset();
    // Signalled last, because the task process may read the block as soon as it wakes.
    Signal(state.taskProcess, state.taskSignalMask);
    Wait(state.handlerSignalMask);
}
