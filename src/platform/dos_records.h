#pragma once
// The DOS records that handlers and DOS exchange, with their AmigaOS field
// meanings. Every record is allocated longword-aligned (NewDosRecord), so its
// address can travel as a BPTR. Packet arguments and results are pointer-wide.
#include "platform/exec_memory.h"
#include "platform/exec_ports.h"
#include "platform/types.h"

#include <atomic>
#include <cstddef>
#include <new>

// A default-initialised record of type T in a cleared block of its own (AllocVec,
// so longword-aligned), or nullptr when memory runs out. The caller owns it and
// gives it back with FreeDosRecord. Any thread.
template <typename T> T* NewDosRecord() {
    void* block = AllocVec(sizeof(T), MEMF_PUBLIC | MEMF_CLEAR);
    return block == nullptr ? nullptr : new (block) T();
}

// Destroys and frees a record of NewDosRecord; nullptr is ignored.
template <typename T> void FreeDosRecord(T* record) {
    if (record == nullptr) return;
    record->~T();
    FreeVec(record);
}

// Frees a record of NewDosRecord, for owning pointers.
struct DosRecordDeleter {
    template <typename T> void operator()(T* record) const { FreeDosRecord(record); }
};

struct DateStamp {
    LONG ds_Days = 0;   // days since 1 January 1978
    LONG ds_Minute = 0; // minutes since midnight
    LONG ds_Tick = 0;   // fiftieths of a second within the minute
};
constexpr LONG TICKS_PER_SECOND = 50;

struct DosPacket {
    Message* dp_Link = nullptr; // the message that carries the packet
    MsgPort* dp_Port = nullptr; // where the reply goes
    LONG dp_Type = 0;           // the action
    intptr_t dp_Res1 = 0;
    intptr_t dp_Res2 = 0;
    intptr_t dp_Arg1 = 0;
    intptr_t dp_Arg2 = 0;
    intptr_t dp_Arg3 = 0;
    intptr_t dp_Arg4 = 0;
    intptr_t dp_Arg5 = 0;
};

// A message and its packet in one block; the message's ln_Name points to the packet.
struct StandardPacket {
    Message sp_Msg;
    DosPacket sp_Pkt;
};

struct FileLock {
    BPTR fl_Link = 0;
    intptr_t fl_Key = 0; // the handler's own key for the object (a node address)
    LONG fl_Access = 0;  // SHARED_LOCK or EXCLUSIVE_LOCK
    MsgPort* fl_Task = nullptr;
    BPTR fl_Volume = 0;
};
constexpr LONG SHARED_LOCK = -2;
constexpr LONG ACCESS_READ = -2;
constexpr LONG EXCLUSIVE_LOCK = -1;
constexpr LONG ACCESS_WRITE = -1;

struct FileInfoBlock {
    intptr_t fib_DiskKey = 0; // the handler's enumeration cursor
    LONG fib_DirEntryType = 0;
    char fib_FileName[108] = {}; // BCPL string: length byte, characters, zero byte
    LONG fib_Protection = 0;
    LONG fib_EntryType = 0;
    LONG fib_Size = 0;
    LONG fib_NumBlocks = 0;
    DateStamp fib_Date;
    char fib_Comment[80] = {}; // BCPL string
    UWORD fib_OwnerUID = 0;
    UWORD fib_OwnerGID = 0;
    char fib_Reserved[32] = {};
};
// The record of the 64-bit examine actions (ACTION_EXAMINEDATA and the others
// below), modelled on AmigaOS 4's ExamineData: the caller provides it, the
// handler fills it. Sizes are 64-bit and the name is a C string long enough for
// any name the volume holds.
constexpr size_t kExamineNameBytes = 1024;
struct ExamineData {
    intptr_t exd_DiskKey = 0;  // the handler's enumeration cursor
    LONG exd_Type = 0;         // ST_ROOT, ST_USERDIR or ST_FILE
    int64_t exd_FileSize = -1; // bytes; -1 for a folder and a size not known yet
    DateStamp exd_Date;
    // Host extension: the milliseconds within the second of exd_Date, whose
    // ticks count whole seconds.
    LONG exd_DateMillis = 0;
    ULONG exd_Protection = 0;
    ULONG exd_Flags = 0;                   // EXDF_DOCUMENT
    char exd_Name[kExamineNameBytes] = {}; // NUL-terminated, cut to fit
    char exd_Comment[80] = {};             // NUL-terminated
};

// exd_Flags: the object is a document, read by exporting it; its size is the
// export's once one was made in this session, -1 until then.
constexpr ULONG EXDF_DOCUMENT = 1;
// Protection bits (exd_Protection, fib_Protection, ACTION_SET_PROTECT): the
// execute bit, set when the file may not be executed.
constexpr ULONG FIBF_DELETE = 1u << 0;
constexpr ULONG FIBF_EXECUTE = 1u << 1;
constexpr ULONG FIBF_WRITE = 1u << 2;
constexpr LONG ST_ROOT = 1;
constexpr LONG ST_USERDIR = 2;
constexpr LONG ST_FILE = -3;

struct InfoData {
    LONG id_NumSoftErrors = 0;
    LONG id_UnitNumber = 0;
    LONG id_DiskState = 0;
    LONG id_NumBlocks = 0;
    LONG id_NumBlocksUsed = 0;
    LONG id_BytesPerBlock = 0;
    LONG id_DiskType = 0;
    BPTR id_VolumeNode = 0;
    LONG id_InUse = 0;
};
constexpr LONG ID_VALIDATED = 82;
constexpr LONG ID_DOS_DISK = 0x444F5300;

struct FileHandle {
    Message* fh_Link = nullptr;
    MsgPort* fh_Port = nullptr; // the handler's port
    MsgPort* fh_Type = nullptr;
    intptr_t fh_Buf = 0;
    LONG fh_Pos = 0;
    LONG fh_End = 0;
    intptr_t fh_Arg1 = 0; // the handler's own record of the open file
    intptr_t fh_Arg2 = 0;
};
constexpr LONG OFFSET_BEGINNING = -1;
constexpr LONG OFFSET_CURRENT = 0;
constexpr LONG OFFSET_END = 1;

// An entry of the DOS list (here: volumes). Field meanings as AmigaOS has them.
struct DosList {
    BPTR dol_Next = 0;
    LONG dol_Type = 0;
    MsgPort* dol_Task = nullptr; // the handler's port
    BPTR dol_Lock = 0;
    DateStamp dol_VolumeDate;
    BPTR dol_LockList = 0;
    LONG dol_DiskType = 0;
    BSTR dol_Name = 0;
};

// The device node a handler is started for. dn_Task is the port that DOS sends
// the device's packets to; handlers change it while clients read it.
struct DeviceNode {
    BPTR dn_Next = 0;
    ULONG dn_Type = 0;
    std::atomic<MsgPort*> dn_Task{nullptr};
    BPTR dn_Lock = 0;
    BSTR dn_Handler = 0;
    ULONG dn_StackSize = 0;
    LONG dn_Priority = 0;
    BPTR dn_Startup = 0;
    BPTR dn_SegList = 0;
    BPTR dn_GlobalVec = 0;
    BSTR dn_Name = 0;
};

constexpr LONG DLT_DEVICE = 0;
constexpr LONG DLT_VOLUME = 2;
constexpr ULONG LDF_READ = 1;
constexpr ULONG LDF_WRITE = 2;
constexpr ULONG LDF_DEVICES = 4;
constexpr ULONG LDF_VOLUMES = 8;

// Packet actions.
constexpr LONG ACTION_STARTUP = 0;
constexpr LONG ACTION_DIE = 5;
constexpr LONG ACTION_CURRENT_VOLUME = 7;
constexpr LONG ACTION_LOCATE_OBJECT = 8;
constexpr LONG ACTION_RENAME_DISK = 9;
constexpr LONG ACTION_FREE_LOCK = 15;
constexpr LONG ACTION_DELETE_OBJECT = 16;
constexpr LONG ACTION_RENAME_OBJECT = 17;
constexpr LONG ACTION_COPY_DIR = 19;
constexpr LONG ACTION_SET_PROTECT = 21;
constexpr LONG ACTION_CREATE_DIR = 22;
constexpr LONG ACTION_EXAMINE_OBJECT = 23;
constexpr LONG ACTION_EXAMINE_NEXT = 24;
constexpr LONG ACTION_DISK_INFO = 25;
constexpr LONG ACTION_INFO = 26;
constexpr LONG ACTION_FLUSH = 27;
constexpr LONG ACTION_SET_COMMENT = 28;
constexpr LONG ACTION_PARENT = 29;
constexpr LONG ACTION_INHIBIT = 31;
constexpr LONG ACTION_SET_DATE = 34;
constexpr LONG ACTION_SAME_LOCK = 40;
constexpr LONG ACTION_READ = 82;
constexpr LONG ACTION_WRITE = 87;
constexpr LONG ACTION_FINDUPDATE = 1004;
constexpr LONG ACTION_FINDINPUT = 1005;
constexpr LONG ACTION_FINDOUTPUT = 1006;
constexpr LONG ACTION_END = 1007;
constexpr LONG ACTION_SEEK = 1008;
constexpr LONG ACTION_SET_FILE_SIZE = 1022;
constexpr LONG ACTION_FH_FROM_LOCK = 1026;
constexpr LONG ACTION_IS_FILESYSTEM = 1027;
constexpr LONG ACTION_CHANGE_MODE = 1028;
// ACTION_CHANGE_MODE: Arg1 what Arg2 is (a lock, or a FileHandle), Arg3 the new
// mode (EXCLUSIVE_LOCK or SHARED_LOCK; for files also the open modes).
constexpr LONG CHANGE_LOCK = 0;
constexpr LONG CHANGE_FH = 1;
constexpr LONG MODE_READWRITE = 1004;
constexpr LONG MODE_OLDFILE = 1005;
constexpr LONG MODE_NEWFILE = 1006;
constexpr LONG ACTION_COPY_DIR_FH = 1030;
constexpr LONG ACTION_PARENT_FH = 1031;
constexpr LONG ACTION_EXAMINE_ALL = 1033;
constexpr LONG ACTION_EXAMINE_FH = 1034;
constexpr LONG ACTION_EXAMINE_ALL_END = 1035;
constexpr LONG ACTION_SHUTDOWN = 3000;
constexpr LONG ACTION_LOCK_HANDOVER = 3001;
// 64-bit examine (ExamineData): of a lock's object, of the next entry of a
// folder's enumeration, and of an open file. Arg1 the lock (or my_handle_ptr),
// Arg2 the address of the ExamineData; Res1 DOSTRUE or DOSFALSE.
constexpr LONG ACTION_EXAMINEDATA = 3030;
constexpr LONG ACTION_EXAMINEDATA_FH = 3031;
constexpr LONG ACTION_EXAMINEDATA_NEXT = 3032;
// The next entries of an enumeration at once: Arg2 the address of an array of
// ExamineData whose first record is the enumeration's (as for
// ACTION_EXAMINEDATA_NEXT), Arg3 the records the array holds. Res1 the count
// filled, in order from the first record, which keeps the cursor; DOSFALSE with
// ERROR_NO_MORE_ENTRIES after the last entry.
constexpr LONG ACTION_EXAMINEDATA_MANY = 3033;
constexpr LONG ACTION_ADD_NOTIFY = 4097;
constexpr LONG ACTION_GET_DISK_FSSM = 4201;
constexpr LONG ACTION_FREE_DISK_FSSM = 4202;
// 64-bit positions and sizes of an open file, modelled on AmigaOS 4's: Arg1 is
// my_handle_ptr and Arg2 the address of a 64-bit value (the new position or
// size, or where the current one is stored); Arg3 the offset mode where one is
// taken. Res1 DOSTRUE or DOSFALSE with the error in Res2.
constexpr LONG ACTION_CHANGE_FILE_POSITION64 = 8001;
constexpr LONG ACTION_GET_FILE_POSITION64 = 8002;
constexpr LONG ACTION_CHANGE_FILE_SIZE64 = 8003;
constexpr LONG ACTION_GET_FILE_SIZE64 = 8004;
// Host opens, for the Linux front end: as ACTION_FINDINPUT, ACTION_FINDUPDATE
// and ACTION_FINDOUTPUT, but the open always shares its object with other opens
// and shared locks, as POSIX opens do (a DOS exclusive lock still excludes it).
constexpr LONG ACTION_FINDUPDATE_SHARED = 9004;
constexpr LONG ACTION_FINDINPUT_SHARED = 9005;
constexpr LONG ACTION_FINDOUTPUT_SHARED = 9006;
constexpr LONG ACTION_FLUSH_QUEUE = 9007;
// Host: a rename that replaces an existing target, as Linux's rename(2) does
// (volume/file_replace.h); arguments as ACTION_RENAME_OBJECT's.
constexpr LONG ACTION_REPLACE_OBJECT = 9020;
// Host: the whole content of one open file copied into another on the drive's
// side. Arg1 the source's my_handle_ptr, Arg2 the destination's, Arg3 the
// address of a ContentCopy. Res1 DOSTRUE once the destination is the drive's
// copy (ContentCopy::length then holds the bytes copied); DOSFALSE with
// ERROR_NOT_IMPLEMENTED when the copy cannot be made there (the caller copies
// by reading and writing), or with another error.
constexpr LONG ACTION_COPY_CONTENT = 9030;
struct ContentCopy {
    int64_t sourceOffset = 0;
    int64_t destinationOffset = 0;
    int64_t length = 0;
};

// DOS error codes.
constexpr LONG ERROR_NO_FREE_STORE = 103;
constexpr LONG ERROR_BAD_NUMBER = 115;
constexpr LONG ERROR_REQUIRED_ARG_MISSING = 116;
constexpr LONG ERROR_OBJECT_IN_USE = 202;
constexpr LONG ERROR_OBJECT_EXISTS = 203;
constexpr LONG ERROR_OBJECT_NOT_FOUND = 205;
constexpr LONG ERROR_OBJECT_TOO_LARGE = 207;
constexpr LONG ERROR_ACTION_NOT_KNOWN = 209;
constexpr LONG ERROR_INVALID_COMPONENT_NAME = 210;
constexpr LONG ERROR_INVALID_LOCK = 211;
constexpr LONG ERROR_OBJECT_WRONG_TYPE = 212;
constexpr LONG ERROR_DISK_NOT_VALIDATED = 213;
constexpr LONG ERROR_DISK_WRITE_PROTECTED = 214;
constexpr LONG ERROR_DIRECTORY_NOT_EMPTY = 216;
constexpr LONG ERROR_DEVICE_NOT_MOUNTED = 218;
constexpr LONG ERROR_SEEK_ERROR = 219;
constexpr LONG ERROR_DISK_FULL = 221;
constexpr LONG ERROR_DELETE_PROTECTED = 222;
constexpr LONG ERROR_WRITE_PROTECTED = 223;
constexpr LONG ERROR_READ_PROTECTED = 224;
constexpr LONG ERROR_NOT_A_DOS_DISK = 225;
constexpr LONG ERROR_NO_MORE_ENTRIES = 232;
constexpr LONG ERROR_NOT_IMPLEMENTED = 236;
// The caller was asked to break (SIGBREAKF_CTRL_C) while the handler waited.
constexpr LONG ERROR_BREAK = 304;
