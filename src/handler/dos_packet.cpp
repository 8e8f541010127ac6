#include "handler/dos_packet.h"

#include "platform/bcpl_strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// A BPTR argument as a machine address.
intptr_t addr(intptr_t bptr) {
    return static_cast<intptr_t>(static_cast<uintptr_t>(bptr) << 2);
}

void logf(PacketTranslation* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out->logLine, sizeof out->logLine, format, args);
    va_end(args);
    out->hasLog = true;
}

void fixed(PacketTranslation* out, const char* line, ReplyKind reply) {
    logf(out, "%s", line);
    out->reply = reply;
}

void command(PacketTranslation* out, uint32_t code, ReplyKind reply, intptr_t a1 = 0,
             intptr_t a2 = 0, intptr_t a3 = 0, const char* text = "") {
    out->hasCommand = true;
    out->code = code;
    out->arg1 = a1;
    out->arg2 = a2;
    out->arg3 = a3;
    out->text = text;
    out->reply = reply;
}
} // namespace

void TranslatePacket(const DosPacket* p, char* name1, char* name2, PacketTranslation* out) {
    *out = PacketTranslation();
    name1[0] = name2[0] = 0;
    const intptr_t A1 = p->dp_Arg1, A2 = p->dp_Arg2, A3 = p->dp_Arg3, A4 = p->dp_Arg4;
    const unsigned long a1 = static_cast<unsigned long>(addr(A1));
    const unsigned long a2 = static_cast<unsigned long>(addr(A2));
    const unsigned long a3 = static_cast<unsigned long>(addr(A3));
    switch (p->dp_Type) {
    case ACTION_DIE:
    case ACTION_SHUTDOWN:
        logf(out, "ACTION_DIE");
        command(out, TCMD_DIE, ReplyKind::Die);
        break;
    case ACTION_CURRENT_VOLUME:
        out->reply = ReplyKind::CurrentVolume;
        break;
    case ACTION_LOCATE_OBJECT:
        CopyBstrName(A2, name1);
        logf(out, "ACTION_LOCATE_OBJECT parent_lock:%08lx name:'%s' mode:%ld", a1, name1, (long)A3);
        command(out, TCMD_LOCATE, ReplyKind::ResultAsBptr, addr(A1), A3, 0, name1);
        break;
    case ACTION_RENAME_DISK:
        fixed(out, "ACTION_RENAME_DISK (ignored)", ReplyKind::True);
        break;
    case ACTION_FREE_LOCK:
        logf(out, "ACTION_FREE_LOCK lock:%08lx", a1);
        command(out, TCMD_FREE_LOCK, ReplyKind::True, addr(A1));
        break;
    case ACTION_DELETE_OBJECT:
        CopyBstrName(A2, name1);
        logf(out, "ACTION_DELETE_OBJECT lock:%08lx name:'%s'", a1, name1);
        command(out, TCMD_DELETE, ReplyKind::Result, addr(A1), 0, 0, name1);
        break;
    case ACTION_RENAME_OBJECT:
        CopyBstrName(A2, name1);
        CopyBstrName(A4, name2);
        logf(out, "ACTION_RENAME_OBJECT lock_from:%08lx name_from:'%s' lock_to:%08lx name_to:'%s'",
             a1, name1, a3, name2);
        command(out, TCMD_RENAME, ReplyKind::Result, addr(A1), reinterpret_cast<intptr_t>(name2),
                addr(A3), name1);
        break;
    case ACTION_COPY_DIR:
        logf(out, "ACTION_COPY_DIR lock:%08lx", a1);
        command(out, TCMD_COPY_DIR, ReplyKind::ResultAsBptr, addr(A1));
        break;
    case ACTION_SET_PROTECT:
        fixed(out, "ACTION_SET_PROTECT (ignored)", ReplyKind::True);
        break;
    case ACTION_CREATE_DIR:
        CopyBstrName(A2, name1);
        logf(out, "ACTION_CREATE_DIR lock:%08lx name:'%s'", a1, name1);
        command(out, TCMD_CREATE_DIR, ReplyKind::ResultAsBptr, addr(A1), 0, 0, name1);
        break;
    case ACTION_EXAMINE_OBJECT:
        logf(out, "ACTION_EXAMINE_OBJECT lock:%08lx fileinfoblock:%08lx", a1, a2);
        command(out, TCMD_EXAMINE, ReplyKind::Result, addr(A1), addr(A2));
        break;
    case ACTION_EXAMINE_NEXT:
        logf(out, "ACTION_EXAMINE_NEXT [lock:%08lx] fileinfoblock:%08lx", a1, a2);
        command(out, TCMD_EXAMINE, ReplyKind::Result, 0, addr(A2));
        break;
    case ACTION_DISK_INFO:
        logf(out, "ACTION_DISK_INFO info_block:%08lx", a1);
        command(out, TCMD_INFO, ReplyKind::InfoTrue, 0, addr(A1));
        break;
    case ACTION_INFO:
        logf(out, "ACTION_INFO lock:%08lx info_block:%08lx", a1, a2);
        command(out, TCMD_INFO, ReplyKind::InfoTrue, addr(A1), addr(A2));
        break;
    case ACTION_FLUSH:
        fixed(out, "ACTION_FLUSH (ignored)", ReplyKind::True);
        break;
    case ACTION_SET_COMMENT:
        fixed(out, "ACTION_SET_COMMENT (ignored)", ReplyKind::True);
        break;
    case ACTION_PARENT:
        logf(out, "ACTION_PARENT lock:%08lx", a1);
        command(out, TCMD_PARENT, ReplyKind::ResultAsBptr, addr(A1));
        break;
    case ACTION_INHIBIT:
        logf(out, "ACTION_INHIBIT");
        command(out, TCMD_INHIBIT, ReplyKind::ResultNoError);
        break;
    case ACTION_SET_DATE:
        fixed(out, "ACTION_SET_DATE (ignored)", ReplyKind::True);
        break;
    case ACTION_SAME_LOCK:
        logf(out, "ACTION_SAME_LOCK lock1:%08lx lock2:%08lx", a1, a2);
        command(out, TCMD_SAME_LOCK, ReplyKind::Result, addr(A1), addr(A2));
        break;
    case ACTION_READ:
    case ACTION_WRITE:
        logf(out, "%s my_handle_ptr:%08lx buffer:%08lx number:%ld",
             p->dp_Type == ACTION_READ ? "ACTION_READ" : "ACTION_WRITE", (unsigned long)A1,
             (unsigned long)A2, (long)A3);
        command(out, p->dp_Type == ACTION_READ ? TCMD_READ : TCMD_WRITE, ReplyKind::Result, A1, A2,
                A3);
        break;
    case ACTION_FINDUPDATE:
    case ACTION_FINDINPUT:
    case ACTION_FINDOUTPUT: {
        const char* name = p->dp_Type == ACTION_FINDUPDATE  ? "ACTION_FINDUPDATE"
                           : p->dp_Type == ACTION_FINDINPUT ? "ACTION_FINDINPUT"
                                                            : "ACTION_FINDOUTPUT";
        CopyBstrName(A3, name1);
        logf(out, "%s handle:%08lx lock:%08lx name:'%s'", name, a1, a2, name1);
        command(out, TCMD_OPEN, ReplyKind::Result, addr(A1), addr(A2), p->dp_Type, name1);
        break;
    }
    case ACTION_END:
        logf(out, "ACTION_END my_handle_ptr:%08lx", (unsigned long)A1);
        command(out, TCMD_CLOSE, ReplyKind::Result, A1);
        break;
    case ACTION_SEEK:
        logf(out, "ACTION_SEEK my_handle_ptr:%08lx offset:%ld mode:%ld", (unsigned long)A1,
             (long)A2, (long)A3);
        command(out, TCMD_SEEK, ReplyKind::Result, A1, A2, A3);
        break;
    case ACTION_SET_FILE_SIZE:
        fixed(out, "ACTION_SET_FILE_SIZE *** UNSUPPORTED ***", ReplyKind::NotKnown);
        break;
    case ACTION_FH_FROM_LOCK:
        logf(out, "ACTION_FH_FROM_LOCK handle:%08lx lock:%08lx", a1, a2);
        command(out, TCMD_FH_FROM_LOCK, ReplyKind::Result, addr(A1), addr(A2));
        break;
    case ACTION_IS_FILESYSTEM:
        fixed(out, "ACTION_IS_FILESYSTEM (YES)", ReplyKind::True);
        break;
    case ACTION_CHANGE_MODE:
        logf(out, "ACTION_CHANGE_MODE *** UNSUPPORTED *** type:%ld object:%08lx new_mode:%0d",
             (long)A1, a2, (int)A3);
        out->reply = ReplyKind::NotKnown;
        break;
    case ACTION_COPY_DIR_FH:
        logf(out, "ACTION_COPY_DIR_FH my_handle_ptr:%08lx", (unsigned long)A1);
        command(out, TCMD_COPY_DIR_FH, ReplyKind::ResultAsBptr, A1);
        break;
    case ACTION_PARENT_FH:
        logf(out, "ACTION_PARENT_FH handle:%08lx", (unsigned long)A1);
        command(out, TCMD_PARENT_FH, ReplyKind::ResultAsBptr, A1);
        break;
    case ACTION_EXAMINE_ALL:
        fixed(out, "ACTION_EXAMINE_ALL", ReplyKind::NotKnown);
        break;
    case ACTION_EXAMINE_FH:
        logf(out, "ACTION_EXAMINE_FH handle:%08lx fileinfoblock:%08lx", (unsigned long)A1, a2);
        command(out, TCMD_EXAMINE_FH, ReplyKind::Result, A1, addr(A2));
        break;
    case ACTION_EXAMINE_ALL_END:
        fixed(out, "ACTION_EXAMINE_ALL_END", ReplyKind::NotKnown);
        break;
    case ACTION_ADD_NOTIFY:
        fixed(out, "ACTION_ADD_NOTIFY *** UNSUPPORTED ***", ReplyKind::NotKnown);
        break;
    case ACTION_GET_DISK_FSSM:
        fixed(out, "ACTION_GET_DISK_FSSM *** UNSUPPORTED ***", ReplyKind::NotKnown);
        break;
    case ACTION_FREE_DISK_FSSM:
        fixed(out, "ACTION_FREE_DISK_FSSM *** UNSUPPORTED ***", ReplyKind::NotKnown);
        break;
    default:
        logf(out, "*** ACTION_UNKNOWN *** %ld", (long)p->dp_Type);
        out->reply = ReplyKind::NotKnown;
        break;
    }
}
