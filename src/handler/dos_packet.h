#pragma once
// Translation of DOS packets into task commands and replies. Pure: it reads the
// packet and the BCPL names it points to, and fills a PacketTranslation.
#include "handler/command_relay.h"
#include "platform/dos_records.h"

#include <span>

// How the handler process answers a packet once its commands have run.
enum class ReplyKind {
    Result,        // result / error
    ResultAsBptr,  // result divided by 4 / error
    ResultNoError, // result / 0 (inhibit)
    True,          // DOSTRUE / 0
    InfoTrue,      // DOSTRUE / 0, after id_VolumeNode of the InfoData at arg2 is set
    NotKnown,      // DOSFALSE / ERROR_ACTION_NOT_KNOWN
    CurrentVolume, // volumeEntry / 0, without any command
    Die,           // not now: at the end of the shutdown
};

// How one packet argument is read, shown in the log line and passed on.
enum class Decoding : uint8_t {
    Address,       // a BPTR: shown (%08lx) and passed as the machine address
    Value,         // a pointer-wide value: shown as %08lx, passed as it came
    Number,        // a signed number: shown as %ld, passed as it came
    Int,           // a 32-bit number: shown as %d, passed as it came
    Name,          // a BSTR, copied to a name buffer and shown as '%s'
    Quad,          // the address of a 64-bit number: the number shown (%lld), the address passed
    UnusedAddress, // a BPTR shown in brackets ([label:%08lx]), not passed
    Action,        // not an argument: the packet's action, passed and not shown
};

// Where a decoded argument goes in the command: Text takes the first name; a
// second name goes to an argument as the address of its buffer.
enum class CommandSlot : uint8_t { None, Arg1, Arg2, Arg3, Text };

struct ArgumentField {
    const char* label = nullptr; // shown as " label:value"; nullptr: not shown
    uint8_t arg = 0;             // 1 to 5: dp_Arg1 to dp_Arg5
    Decoding decode = Decoding::Value;
    CommandSlot slot = CommandSlot::None;
};

// One DOS action as the handler serves it.
constexpr uint32_t kNoCommand = ~0u;
struct ActionRow {
    LONG action;
    const char* log; // the log line up to the arguments; nullptr: no log line
    uint32_t code;   // the command sent to the task process, or kNoCommand
    ReplyKind reply;
    ArgumentField fields[4];
};

// Every action the handler knows, in table order. Any other action is logged as
// "*** ACTION_UNKNOWN *** <number>" and answered NotKnown.
std::span<const ActionRow> ActionTable();

struct PacketTranslation {
    bool hasLog = false;
    char logLine[512] = {}; // cut to 511 characters
    bool hasCommand = false;
    uint32_t code = 0;
    const char* text = ""; // points into one of the name buffers, or ""
    intptr_t arg1 = 0, arg2 = 0, arg3 = 0;
    ReplyKind reply = ReplyKind::NotKnown;
};

// Translates packet. name1 receives the packet's first name, name2 the target
// name of a rename (512 bytes each); the translation may point into them.
void TranslatePacket(const DosPacket* packet, char* name1, char* name2, PacketTranslation* out);
