#pragma once
// Translation of DOS packets into task commands and replies. Pure: it reads the
// packet and the BCPL names it points to, and fills a PacketTranslation.
#include "handler/task_command.h"
#include "platform/dos_records.h"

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
