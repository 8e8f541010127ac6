/*
 * Turns a DOS packet into a task command, a reply kind and a log line by looking its action up in
 * a constant table. Each row names the command, the way to answer and up to four fields; a field
 * says which packet argument to take, how to decode it and where to put it. TranslatePacket finds
 * the row and walks its fields in order: decode logs and converts a value, and pass stores it. The
 * caller's two name buffers must outlive the use of the translation, which may point into them.
 */
#include "handler/dos_packet.h"

#include "platform/bcpl_strings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {
using D = Decoding;
using S = CommandSlot;
using R = ReplyKind;

// Reading and writing take the same arguments.
constexpr ActionRow transferRow(LONG action, const char* log, uint32_t code) {
    // D::Value passes the handle and the buffer unshifted, unlike the BPTR fields; a count of 4096
    // is logged as number:4096.
    return {action,
            log,
            code,
            R::Result,
            {{"my_handle_ptr", 1, D::Value, S::Arg1},
             {"buffer", 2, D::Value, S::Arg2},
             {"number", 3, D::Number, S::Arg3}}};
}

// The three ways to open a file take the same arguments; the command learns which
// it is from the action.
constexpr ActionRow openRow(LONG action, const char* log) {
    // The last field takes no packet argument: D::Action puts the action in arg3. Its null label
    // does no harm, because TranslatePacket tests for D::Action before it looks at labels.
    return {action,
            log,
            TCMD_OPEN,
            R::Result,
            {{"handle", 1, D::Address, S::Arg1},
             {"lock", 2, D::Address, S::Arg2},
             {"name", 3, D::Name, S::Text},
             {nullptr, 0, D::Action, S::Arg3}}};
}

// The 64-bit actions on an open file: a change takes the new value (at the
// address in Arg2) and an offset mode; a query stores its value at that address.
constexpr ActionRow quadRow(LONG action, const char* log, uint32_t code, const char* value) {
    // A null value marks a query. Its second field is D::Value and not D::Quad, because decoding a
    // Quad reads the number at the address, and a query's number is stored there only later.
    if (value == nullptr)
        return {action,
                log,
                code,
                R::Result,
                {{"my_handle_ptr", 1, D::Value, S::Arg1}, {"into", 2, D::Value, S::Arg2}}};
    // With 5000000000 stored at the address and mode 0, the line ends in size:5000000000 mode:0,
    // while arg2 still holds the address.
    return {action,
            log,
            code,
            R::Result,
            {{"my_handle_ptr", 1, D::Value, S::Arg1},
             {value, 2, D::Quad, S::Arg2},
             {"mode", 3, D::Number, S::Arg3}}};
}

// One row per action, in the order of the translation test's table.
constexpr ActionRow actions[] = {
    {ACTION_DIE, "ACTION_DIE", TCMD_DIE, R::Die, {}},
    {ACTION_SHUTDOWN, "ACTION_DIE", TCMD_DIE, R::Die, {}},
    {ACTION_CURRENT_VOLUME, nullptr, kNoCommand, R::CurrentVolume, {}},
    {ACTION_LOCATE_OBJECT,
     "ACTION_LOCATE_OBJECT",
     TCMD_LOCATE,
     R::ResultAsBptr,
     {{"parent_lock", 1, D::Address, S::Arg1},
      {"name", 2, D::Name, S::Text},
      {"mode", 3, D::Number, S::Arg2}}},
    {ACTION_RENAME_DISK, "ACTION_RENAME_DISK (ignored)", kNoCommand, R::True, {}},
    {ACTION_FREE_LOCK,
     "ACTION_FREE_LOCK",
     TCMD_FREE_LOCK,
     R::Result,
     {{"lock", 1, D::Address, S::Arg1}}},
    {ACTION_DELETE_OBJECT,
     "ACTION_DELETE_OBJECT",
     TCMD_DELETE,
     R::Result,
     {{"lock", 1, D::Address, S::Arg1}, {"name", 2, D::Name, S::Text}}},
    {ACTION_RENAME_OBJECT,
     "ACTION_RENAME_OBJECT",
     TCMD_RENAME,
     R::Result,
     {{"lock_from", 1, D::Address, S::Arg1},
      {"name_from", 2, D::Name, S::Text},
      {"lock_to", 3, D::Address, S::Arg3},
      {"name_to", 4, D::Name, S::Arg2}}},
    {ACTION_REPLACE_OBJECT,
     "ACTION_REPLACE_OBJECT",
     TCMD_REPLACE,
     R::Result,
     {{"lock_from", 1, D::Address, S::Arg1},
      {"name_from", 2, D::Name, S::Text},
      {"lock_to", 3, D::Address, S::Arg3},
      {"name_to", 4, D::Name, S::Arg2}}},
    {ACTION_COPY_DIR,
     "ACTION_COPY_DIR",
     TCMD_COPY_DIR,
     R::ResultAsBptr,
     {{"lock", 1, D::Address, S::Arg1}}},
    {ACTION_SET_PROTECT,
     "ACTION_SET_PROTECT",
     TCMD_SET_PROTECT,
     R::Result,
     {{"lock", 2, D::Address, S::Arg1},
      {"name", 3, D::Name, S::Text},
      {"mask", 4, D::Number, S::Arg2}}},
    {ACTION_CREATE_DIR,
     "ACTION_CREATE_DIR",
     TCMD_CREATE_DIR,
     R::ResultAsBptr,
     {{"lock", 1, D::Address, S::Arg1}, {"name", 2, D::Name, S::Text}}},
    {ACTION_EXAMINE_OBJECT,
     "ACTION_EXAMINE_OBJECT",
     TCMD_EXAMINE,
     R::Result,
     {{"lock", 1, D::Address, S::Arg1},
      {"fileinfoblock", 2, D::Address, S::Arg2},
      {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_EXAMINE_NEXT,
     "ACTION_EXAMINE_NEXT",
     TCMD_EXAMINE,
     R::Result,
     {{"lock", 1, D::UnusedAddress, S::None},
      {"fileinfoblock", 2, D::Address, S::Arg2},
      {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_DISK_INFO,
     "ACTION_DISK_INFO",
     TCMD_INFO,
     R::InfoTrue,
     {{"info_block", 1, D::Address, S::Arg2}}},
    {ACTION_INFO,
     "ACTION_INFO",
     TCMD_INFO,
     R::InfoTrue,
     {{"lock", 1, D::Address, S::Arg1}, {"info_block", 2, D::Address, S::Arg2}}},
    // With a handle: commits that open file; without: every open file.
    {ACTION_FLUSH,
     "ACTION_FLUSH",
     TCMD_FLUSH,
     R::Result,
     {{"my_handle_ptr", 1, D::Value, S::Arg1}, {nullptr, 0, D::Action, S::Arg3}}},
    // Host: the close of one descriptor of an open file. With write-back, what
    // it changed is queued and nothing waits; else the same as ACTION_FLUSH.
    {ACTION_FLUSH_QUEUE,
     "ACTION_FLUSH_QUEUE",
     TCMD_FLUSH,
     R::Result,
     {{"my_handle_ptr", 1, D::Value, S::Arg1}, {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_COPY_CONTENT,
     "ACTION_COPY_CONTENT",
     TCMD_COPY_CONTENT,
     R::Result,
     {{"from", 1, D::Value, S::Arg1},
      {"to", 2, D::Value, S::Arg2},
      {"range", 3, D::Value, S::Arg3}}},
    {ACTION_SET_COMMENT, "ACTION_SET_COMMENT (ignored)", kNoCommand, R::True, {}},
    {ACTION_PARENT,
     "ACTION_PARENT",
     TCMD_PARENT,
     R::ResultAsBptr,
     {{"lock", 1, D::Address, S::Arg1}}},
    {ACTION_INHIBIT, "ACTION_INHIBIT", TCMD_INHIBIT, R::ResultNoError, {}},
    {ACTION_SET_DATE,
     "ACTION_SET_DATE",
     TCMD_SET_DATE,
     R::Result,
     {{"lock", 2, D::Address, S::Arg1},
      {"name", 3, D::Name, S::Text},
      {"date", 4, D::Value, S::Arg2},
      {"millis", 5, D::Number, S::Arg3}}},
    {ACTION_SAME_LOCK,
     "ACTION_SAME_LOCK",
     TCMD_SAME_LOCK,
     R::Result,
     {{"lock1", 1, D::Address, S::Arg1}, {"lock2", 2, D::Address, S::Arg2}}},
    transferRow(ACTION_READ, "ACTION_READ", TCMD_READ),
    transferRow(ACTION_WRITE, "ACTION_WRITE", TCMD_WRITE),
    openRow(ACTION_FINDUPDATE, "ACTION_FINDUPDATE"),
    openRow(ACTION_FINDINPUT, "ACTION_FINDINPUT"),
    openRow(ACTION_FINDOUTPUT, "ACTION_FINDOUTPUT"),
    openRow(ACTION_FINDUPDATE_SHARED, "ACTION_FINDUPDATE_SHARED"),
    openRow(ACTION_FINDINPUT_SHARED, "ACTION_FINDINPUT_SHARED"),
    openRow(ACTION_FINDOUTPUT_SHARED, "ACTION_FINDOUTPUT_SHARED"),
    {ACTION_END, "ACTION_END", TCMD_CLOSE, R::Result, {{"my_handle_ptr", 1, D::Value, S::Arg1}}},
    {ACTION_SEEK,
     "ACTION_SEEK",
     TCMD_SEEK,
     R::Result,
     {{"my_handle_ptr", 1, D::Value, S::Arg1},
      {"offset", 2, D::Number, S::Arg2},
      {"mode", 3, D::Number, S::Arg3}}},
    {ACTION_SET_FILE_SIZE,
     "ACTION_SET_FILE_SIZE",
     TCMD_SET_FILE_SIZE,
     R::Result,
     {{"my_handle_ptr", 1, D::Value, S::Arg1},
      {"offset", 2, D::Number, S::Arg2},
      {"mode", 3, D::Number, S::Arg3}}},
    {ACTION_FH_FROM_LOCK,
     "ACTION_FH_FROM_LOCK",
     TCMD_FH_FROM_LOCK,
     R::Result,
     {{"handle", 1, D::Address, S::Arg1}, {"lock", 2, D::Address, S::Arg2}}},
    {ACTION_IS_FILESYSTEM, "ACTION_IS_FILESYSTEM (YES)", kNoCommand, R::True, {}},
    // Arg2 is a lock, or (CHANGE_FH) a FileHandle: a BPTR either way.
    {ACTION_CHANGE_MODE,
     "ACTION_CHANGE_MODE",
     TCMD_CHANGE_MODE,
     R::Result,
     {{"type", 1, D::Number, S::Arg1},
      {"object", 2, D::Address, S::Arg2},
      {"new_mode", 3, D::Int, S::Arg3}}},
    {ACTION_COPY_DIR_FH,
     "ACTION_COPY_DIR_FH",
     TCMD_COPY_DIR_FH,
     R::ResultAsBptr,
     {{"my_handle_ptr", 1, D::Value, S::Arg1}}},
    {ACTION_PARENT_FH,
     "ACTION_PARENT_FH",
     TCMD_PARENT_FH,
     R::ResultAsBptr,
     {{"handle", 1, D::Value, S::Arg1}}},
    {ACTION_EXAMINE_ALL, "ACTION_EXAMINE_ALL", kNoCommand, R::NotKnown, {}},
    {ACTION_EXAMINE_FH,
     "ACTION_EXAMINE_FH",
     TCMD_EXAMINE_FH,
     R::Result,
     {{"handle", 1, D::Value, S::Arg1}, {"fileinfoblock", 2, D::Address, S::Arg2}}},
    {ACTION_EXAMINE_ALL_END, "ACTION_EXAMINE_ALL_END", kNoCommand, R::NotKnown, {}},
    // The first examine and the next entry share a command; the action tells them apart.
    {ACTION_EXAMINEDATA,
     "ACTION_EXAMINEDATA",
     TCMD_EXAMINE_DATA,
     R::Result,
     {{"lock", 1, D::Address, S::Arg1},
      {"examinedata", 2, D::Value, S::Arg2},
      {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_EXAMINEDATA_FH,
     "ACTION_EXAMINEDATA_FH",
     TCMD_EXAMINE_DATA_FH,
     R::Result,
     {{"my_handle_ptr", 1, D::Value, S::Arg1}, {"examinedata", 2, D::Value, S::Arg2}}},
    {ACTION_EXAMINEDATA_NEXT,
     "ACTION_EXAMINEDATA_NEXT",
     TCMD_EXAMINE_DATA,
     R::Result,
     {{"lock", 1, D::UnusedAddress, S::None},
      {"examinedata", 2, D::Value, S::Arg2},
      {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_EXAMINEDATA_MANY,
     "ACTION_EXAMINEDATA_MANY",
     TCMD_EXAMINE_DATA,
     R::Result,
     {{"lock", 1, D::UnusedAddress, S::None},
      {"examinedata", 2, D::Value, S::Arg2},
      {"count", 3, D::Number, S::Arg1},
      {nullptr, 0, D::Action, S::Arg3}}},
    {ACTION_ADD_NOTIFY, "ACTION_ADD_NOTIFY *** UNSUPPORTED ***", kNoCommand, R::NotKnown, {}},
    {ACTION_GET_DISK_FSSM, "ACTION_GET_DISK_FSSM *** UNSUPPORTED ***", kNoCommand, R::NotKnown, {}},
    {ACTION_FREE_DISK_FSSM,
     "ACTION_FREE_DISK_FSSM *** UNSUPPORTED ***",
     kNoCommand,
     R::NotKnown,
     {}},
    quadRow(ACTION_CHANGE_FILE_POSITION64, "ACTION_CHANGE_FILE_POSITION64", TCMD_CHANGE_POSITION64,
            "position"),
    quadRow(ACTION_GET_FILE_POSITION64, "ACTION_GET_FILE_POSITION64", TCMD_GET_POSITION64, nullptr),
    quadRow(ACTION_CHANGE_FILE_SIZE64, "ACTION_CHANGE_FILE_SIZE64", TCMD_CHANGE_SIZE64, "size"),
    quadRow(ACTION_GET_FILE_SIZE64, "ACTION_GET_FILE_SIZE64", TCMD_GET_SIZE64, nullptr),
};

// A BPTR argument as a machine address.
intptr_t addr(intptr_t bptr) {
    // A BPTR counts units of 4 bytes, so 0x1000 becomes 0x4000, and a null BPTR stays 0.
    return static_cast<intptr_t>(static_cast<uintptr_t>(bptr) << 2);
}

// Appends to the translation's log line, cutting it at 511 characters.
class LogLine {
  public:
    // Writing starts at the beginning of logLine, so one LogLine has to serve a whole translation;
    // a second one would overwrite the text of the first.
    explicit LogLine(PacketTranslation* out) : out_(out) {}
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        // Set by the first call, so a row without log text or shown fields, such as
        // ACTION_CURRENT_VOLUME, leaves hasLog false.
        out_->hasLog = true;
        const size_t room = sizeof out_->logLine;
        if (used_ >= room - 1) return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(out_->logLine + used_, room - used_, format, args);
        va_end(args);
        // vsnprintf returns the length the text would have had uncut, hence the min: with used_ at
        // 500 and a piece of 40 characters, only 11 fit and used_ becomes 511, not 540. A negative
        // n, an error, leaves used_ as it was.
        if (n > 0) used_ = std::min(used_ + static_cast<size_t>(n), room - 1);
    }

  private:
    PacketTranslation* out_;
    // Characters written so far without the terminator, at most 511.
    size_t used_ = 0;
};

// Stores a decoded value in the slot its field names. A slot that no field of the row names keeps
// its default, 0 for an argument and an empty string for text.
void pass(PacketTranslation* out, CommandSlot slot, intptr_t value) {
    switch (slot) {
    case S::None:
        break;
    case S::Arg1:
        out->arg1 = value;
        break;
    case S::Arg2:
        out->arg2 = value;
        break;
    case S::Arg3:
        out->arg3 = value;
        break;
    case S::Text:
        // In the table only D::Name fields use this slot, so value is the address of a name buffer
        // and the cast restores the pointer.
        out->text = reinterpret_cast<const char*>(value);
        break;
    }
}

// Shows one argument in the log line and returns what the command receives. A
// name is copied to nameBuffer and passed as its address.
intptr_t decode(const ArgumentField& field, intptr_t raw, char* nameBuffer, LogLine& log) {
    switch (field.decode) {
    case D::Address:
        // Eight digits is a minimum width: 0x4000 shows as 00004000, and a longer address is not
        // cut to eight.
        log.add(" %s:%08lx", field.label, static_cast<unsigned long>(addr(raw)));
        return addr(raw);
    case D::UnusedAddress:
        log.add(" [%s:%08lx]", field.label, static_cast<unsigned long>(addr(raw)));
        // The command does not get this lock; the table pairs this decoding with S::None, so pass
        // drops the 0 too.
        return 0;
    case D::Value:
        log.add(" %s:%08lx", field.label, static_cast<unsigned long>(raw));
        return raw;
    case D::Number:
        log.add(" %s:%ld", field.label, static_cast<long>(raw));
        return raw;
    case D::Int:
        // The cast narrows the value for the log only; the command still receives all of raw.
        log.add(" %s:%d", field.label, static_cast<int>(raw));
        return raw;
    case D::Quad:
        // The number is read through the address, so 0 has to be caught first; it is logged as
        // none and still passed on as 0.
        if (raw == 0)
            log.add(" %s:none", field.label);
        else
            log.add(" %s:%lld", field.label,
                    static_cast<long long>(*reinterpret_cast<const int64_t*>(raw)));
        return raw;
    case D::Name:
        // Copied before logging, because both the log line and the command use the C string in
        // nameBuffer and not the packet's BSTR.
        CopyBstrName(raw, nameBuffer);
        log.add(" %s:'%s'", field.label, nameBuffer);
        return reinterpret_cast<intptr_t>(nameBuffer);
    case D::Action:
        break;
    }
    return 0;
}
} // namespace

// The table is constant data with static lifetime, so the span stays valid as long as the program
// runs.
std::span<const ActionRow> ActionTable() {
    return actions;
}

void TranslatePacket(const DosPacket* p, char* name1, char* name2, PacketTranslation* out) {
    *out = PacketTranslation();
    // Emptied so that a packet with fewer than two names does not leave an earlier packet's names
    // in the buffers.
    name1[0] = name2[0] = 0;
    LogLine log(out);
    // The first row with the action wins, so a second row for the same action would never be
    // reached.
    const ActionRow* row = std::find_if(std::begin(actions), std::end(actions),
                                        [p](const ActionRow& r) { return r.action == p->dp_Type; });
    // The meaning of an unlisted action's arguments is unknown, so none is decoded, and hasCommand
    // stays false from the reset above.
    if (row == std::end(actions)) {
        log.add("*** ACTION_UNKNOWN *** %ld", static_cast<long>(p->dp_Type));
        out->reply = R::NotKnown;
        return;
    }
    // Set even when no command follows: ACTION_RENAME_DISK is logged as ignored, sends nothing and
    // is answered R::True.
    out->reply = row->reply;
    out->hasCommand = row->code != kNoCommand;
    // Without a command, code stays 0, which is also the value of TCMD_LOG, so callers have to
    // test hasCommand before they use code.
    if (out->hasCommand) out->code = row->code;
    if (row->log != nullptr) log.add("%s", row->log);
    // Index 0 is a filler, so that a field's arg of 1 to 5 indexes directly: arg 2 gives dp_Arg2.
    const intptr_t args[] = {0, p->dp_Arg1, p->dp_Arg2, p->dp_Arg3, p->dp_Arg4, p->dp_Arg5};
    char* nextName = name1;
    // Entries a row does not fill in have a null label and are skipped. The order of the fields
    // sets the order in the log line and which name gets which buffer.
    for (const ArgumentField& field : row->fields) {
        if (field.decode == D::Action) {
            // ACTION_EXAMINE_OBJECT and ACTION_EXAMINE_NEXT both send TCMD_EXAMINE, and this value
            // in arg3 tells them apart.
            pass(out, field.slot, p->dp_Type);
        } else if (field.label != nullptr) {
            intptr_t value = decode(field, args[field.arg], nextName, log);
            // A second name must not overwrite the first, which out->text may point to: in a
            // rename, name_from goes to name1 and text, and name_to to name2 and arg2. With two
            // buffers, a row can hold at most two names.
            if (field.decode == D::Name) nextName = name2;
            pass(out, field.slot, value);
        }
    }
}
