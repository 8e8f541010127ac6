#pragma once
// The record of one command as the task process executes it: what a volume
// operation reads (code, text, arguments, sender) and what it answers (result,
// error). The handler process fills it and reads the answer through its relay;
// an operation sees it only while it runs on the task process.
#include "platform/exec_tasks.h"

#include <cstdint>
#include <memory>

class ParkedRead;

struct TaskCommand {
    uint32_t code = 0;
    char text[512] = {}; // log line, or the name exactly as the packet carried it
    intptr_t arg1 = 0;   // addresses or signed values, pointer-wide on the host
    intptr_t arg2 = 0;
    intptr_t arg3 = 0;
    intptr_t result = 0;    // set by the task process; 0 when the command starts
    int32_t error = 0;      // DOS error code set by the task process; 0 when it starts
    Task* sender = nullptr; // the task that sent the packet being served
    // Set by an operation that cannot finish yet (its data is on the way): the
    // handler process keeps the packet, serves others, and sends the same
    // command again once cCloudHandler::wakeHandler(parkKey) is called. The
    // operation's own state says where it stands; result and error of a parked
    // command are not read. 0 when the command has finished.
    uintptr_t parkKey = 0;
    // Set with parkKey when the data comes from a transfer or a listing: what
    // the command waits for, in words ("the download of 'big.raw'"), for the
    // log line of a long wait; "" otherwise.
    char waitsFor[160] = {};
    // Set with parkKey by a read that its download's worker may answer
    // (backend/parked_read.h): the handler process arms it with the packet.
    std::shared_ptr<ParkedRead> parkedRead;
};
