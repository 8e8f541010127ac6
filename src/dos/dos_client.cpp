/*
 * Lets C++ code drive the handler process through AmigaDOS-style packets. Mount() starts the
 * process, hands it a device node and probes it until it answers or ends; after that the methods
 * named after file operations pack their arguments and go through Packet(), which reads the port
 * from the node's dn_Task. The State shared with the process records its end, and both Dismount()
 * and the destructor wait for that before the node may go. Names travel as BstrName blocks that
 * live until the packet has come back.
 */
#include "dos/dos_client.h"

#include "handler/handler_process.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_list.h"
#include "platform/dos_packets.h"
#include "platform/dos_process.h"
#include "platform/dos_time.h"
#include "platform/exec_memory.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

// Shared by the device and the handler's entry function through a shared_ptr, so the process can
// still report its end without touching the DosDevice. ended goes from false to true once and is
// guarded by lock.
struct DosDevice::State {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
};

// A text beyond kBcplMaxLength allocates nothing, and callers check valid() before they send. text
// must not be null, as its length is taken first.
BstrName::BstrName(const char* text) {
    if (std::strlen(text) > kBcplMaxLength) return;
    block_ = AllocBcplString(text);
}

BstrName::~BstrName() {
    FreeVec(block_);
}

DosDevice::DosDevice() : state_(std::make_shared<State>()) {}

std::unique_ptr<DosDevice> DosDevice::Mount(std::string& error) {
    std::unique_ptr<DosDevice> device(new DosDevice());
    device->node_ = NewDosRecord<DeviceNode>();
    if (device->node_ == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    device->node_->dn_Type = DLT_DEVICE;
    device->node_->dn_StackSize = 32768;

    std::shared_ptr<State> state = device->state_;
    NewProcTags tags;
    // Captures state by value and not the device, so the last lines of the process do not depend
    // on the device object's lifetime.
    tags.NP_Entry = [state] {
        HandlerMain(TheHandlerState());
        std::lock_guard<std::mutex> guard(state->lock);
        state->ended = true;
        state->changed.notify_all();
    };
    tags.NP_Name = "GoogleDrive";
    tags.NP_StackSize = 32768;
    Process* handler = CreateNewProc(tags);
    if (handler == nullptr) {
        std::lock_guard<std::mutex> guard(state->lock);
        // No process exists to set the flag, and the device's destructor, which runs on this
        // return, waits for it. The guard sits in the inner block, so it is released before that
        // destructor takes the same mutex.
        state->ended = true;
        error = "cannot start the handler process";
        return nullptr;
    }
    // Whether start-up worked is read from the node and not from this call's result: a dn_Task
    // that is still null skips the probe and goes straight to waiting for the handler's end.
    DoPkt(handler->pr_MsgPort, ACTION_STARTUP, 0, 0, MKBADDR(device->node_));

    // The handler answers its first packet once the task process is ready. When
    // the task process ends during sign-in the handler ends too: the packet is
    // then refused, or still lies in the dead handler's port.
    if (device->node_->dn_Task.load() != nullptr) {
        // The probe is built by hand because DoPkt would wait for a reply that a dead handler
        // never sends. Posting it with PutMsg lets the loop below watch the reply port and the
        // ended flag in turn.
        MsgPort* replyPort = FindTask()->pr_MsgPort;
        StandardPacket probe;
        // Message and packet point at each other, ln_Name to the packet and dp_Link back to the
        // message, which is how the receiver gets from one to the other.
        probe.sp_Msg.mn_Node.ln_Name = reinterpret_cast<char*>(&probe.sp_Pkt);
        probe.sp_Msg.mn_ReplyPort = replyPort;
        probe.sp_Pkt.dp_Link = &probe.sp_Msg;
        probe.sp_Pkt.dp_Port = replyPort;
        probe.sp_Pkt.dp_Type = ACTION_IS_FILESYSTEM;
        PutMsg(handler->pr_MsgPort, &probe.sp_Msg);
        for (;;) {
            if (GetMsg(replyPort) == &probe.sp_Msg) {
                // Any other result means the packet was refused; the loop is left and the wait
                // further down lasts until the handler has ended.
                if (probe.sp_Pkt.dp_Res1 == DOSTRUE) return device;
                break;
            }
            bool ended;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                ended = state->ended;
            }
            if (ended) {
                // The probe lies on this function's stack, so it must be off both ports before
                // returning. It may still be unread in the handler's port, or its reply may have
                // come between the GetMsg above and the look at the flag.
                while (GetMsg(handler->pr_MsgPort) != nullptr) {
                }
                while (GetMsg(replyPort) != nullptr) {
                }
                break;
            }
            // Sleeps a tick between looks, so that a long sign-in does not keep a processor busy.
            Delay(1);
        }
    }
    std::unique_lock<std::mutex> guard(state->lock);
    // Returning destroys the device and frees the node, so the handler must have finished with it
    // first.
    state->changed.wait(guard, [&] { return state->ended; });
    error = "the volume could not be mounted: sign-in or the account query failed";
    return nullptr;
}

DosDevice::~DosDevice() {
    if (mounted()) Dismount();
    {
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->changed.wait(guard, [&] { return state_->ended; });
    }
    // The handler was given this node at start-up, so it is freed only after ended has been seen.
    FreeDosRecord(node_);
}

// The function is kept behind a shared pointer so that Packet() can copy the pointer under the
// lock and call the check outside it. A check replaced while a packet is under way stays alive
// until that packet is done. An empty function clears the check.
void DosDevice::setBreakCheck(std::function<bool()> interrupted) {
    auto check = interrupted ? std::make_shared<const std::function<bool()>>(std::move(interrupted))
                             : nullptr;
    std::lock_guard<std::mutex> guard(breakLock_);
    breakCheck_ = std::move(check);
}

bool DosDevice::mounted() const {
    return node_ != nullptr && node_->dn_Task.load() != nullptr;
}

DosReply DosDevice::Packet(LONG action, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                           intptr_t a5) {
    // Loaded once, so the pointer tested for null is the one used for sending even if the handler
    // clears dn_Task in between.
    MsgPort* port = node_ != nullptr ? node_->dn_Task.load() : nullptr;
    if (port == nullptr) return {DOSFALSE, ERROR_DEVICE_NOT_MOUNTED};
    std::shared_ptr<const std::function<bool()>> check;
    {
        std::lock_guard<std::mutex> guard(breakLock_);
        check = breakCheck_;
    }
    DosReply reply;
    reply.res1 = check ? DoPktBreakable(*check, port, action, a1, a2, a3, a4, a5)
                       : DoPkt(port, action, a1, a2, a3, a4, a5);
    // Fetched straight after the packet, since the next DOS call on this thread may replace the
    // secondary result.
    reply.res2 = IoErr();
    return reply;
}

// Not a packet: this and PollAndWait() call the handler's code directly on the process-wide
// handler state, so neither the port nor the break check is involved.
void DosDevice::RequestPoll() {
    ::RequestPoll(TheHandlerState());
}

bool DosDevice::PollAndWait() {
    return ::PollAndWait(TheHandlerState(), std::chrono::minutes(1));
}

// The reply alone does not show that the process has gone. ended does, because it is set after
// HandlerMain returns, and this waits for it whatever the reply says.
DosReply DosDevice::Dismount() {
    DosReply reply = Packet(ACTION_DIE);
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->ended; });
    return reply;
}

// For actions that take a directory and then a name as their first two arguments. A name that does
// not fit is refused here and no packet is sent; bstr stays in scope until Packet() returns.
DosReply DosDevice::namePacket(LONG action, intptr_t a1, const char* name, intptr_t a3) {
    BstrName bstr(name);
    if (!bstr.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(action, a1, bstr.bstr(), a3);
}

DosReply DosDevice::Lock(BPTR dir, const char* name, LONG mode) {
    return namePacket(ACTION_LOCATE_OBJECT, dir, name, mode);
}
DosReply DosDevice::UnLock(BPTR lock) {
    return Packet(ACTION_FREE_LOCK, lock);
}
DosReply DosDevice::DupLock(BPTR lock) {
    return Packet(ACTION_COPY_DIR, lock);
}
DosReply DosDevice::ParentDir(BPTR lock) {
    return Packet(ACTION_PARENT, lock);
}
DosReply DosDevice::SameLock(BPTR a, BPTR b) {
    return Packet(ACTION_SAME_LOCK, a, b);
}
// The block goes as a BPTR here and in ExNext, Info, DiskInfo and ExamineFH, while the ExamineData
// calls pass a plain address. The handler must decode each action the same way, so the two forms
// cannot be swapped.
DosReply DosDevice::Examine(BPTR lock, FileInfoBlock* fib) {
    return Packet(ACTION_EXAMINE_OBJECT, lock, MKBADDR(fib));
}
DosReply DosDevice::ExNext(BPTR lock, FileInfoBlock* fib) {
    return Packet(ACTION_EXAMINE_NEXT, lock, MKBADDR(fib));
}
DosReply DosDevice::Info(BPTR lock, InfoData* info) {
    return Packet(ACTION_INFO, lock, MKBADDR(info));
}
DosReply DosDevice::DiskInfo(InfoData* info) {
    return Packet(ACTION_DISK_INFO, MKBADDR(info));
}
DosReply DosDevice::CreateDir(BPTR dir, const char* name) {
    return namePacket(ACTION_CREATE_DIR, dir, name);
}
DosReply DosDevice::DeleteFile(BPTR dir, const char* name) {
    return namePacket(ACTION_DELETE_OBJECT, dir, name);
}
// Both names are converted and checked before sending, so a target name that is too long is
// refused without the handler seeing the request. Replace() differs only in its action.
DosReply DosDevice::Rename(BPTR fromDir, const char* from, BPTR toDir, const char* to) {
    BstrName a(from), b(to);
    if (!a.valid() || !b.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(ACTION_RENAME_OBJECT, fromDir, a.bstr(), toDir, b.bstr());
}
DosReply DosDevice::Replace(BPTR fromDir, const char* from, BPTR toDir, const char* to) {
    BstrName a(from), b(to);
    if (!a.valid() || !b.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(ACTION_REPLACE_OBJECT, fromDir, a.bstr(), toDir, b.bstr());
}
DosReply DosDevice::Inhibit(bool on) {
    return Packet(ACTION_INHIBIT, on ? DOSTRUE : DOSFALSE);
}
DosReply DosDevice::CurrentVolume() {
    return Packet(ACTION_CURRENT_VOLUME);
}
DosReply DosDevice::IsFilesystem() {
    return Packet(ACTION_IS_FILESYSTEM);
}

// On success the caller gets a record that Close() frees; on each failure the record is freed here
// and *handle stays null. On an unmounted device fh_Port is null and Packet() refuses the request.
DosReply DosDevice::Open(BPTR dir, const char* name, LONG action, FileHandle** handle) {
    *handle = nullptr;
    FileHandle* fh = NewDosRecord<FileHandle>();
    if (fh == nullptr) return {DOSFALSE, ERROR_NO_FREE_STORE};
    fh->fh_Port = node_ != nullptr ? node_->dn_Task.load() : nullptr;
    BstrName bstr(name);
    if (!bstr.valid()) {
        FreeDosRecord(fh);
        return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    }
    DosReply reply = Packet(action, MKBADDR(fh), dir, bstr.bstr());
    if (reply.ok())
        *handle = fh;
    else
        FreeDosRecord(fh);
    return reply;
}

// Same ownership as Open(): the record reaches the caller only when the handler accepts it.
DosReply DosDevice::OpenFromLock(BPTR lock, FileHandle** handle) {
    *handle = nullptr;
    FileHandle* fh = NewDosRecord<FileHandle>();
    if (fh == nullptr) return {DOSFALSE, ERROR_NO_FREE_STORE};
    DosReply reply = Packet(ACTION_FH_FROM_LOCK, MKBADDR(fh), lock);
    if (reply.ok())
        *handle = fh;
    else
        FreeDosRecord(fh);
    return reply;
}

DosReply DosDevice::ChangeMode(LONG type, BPTR lock, FileHandle* fh, LONG mode) {
    // type picks which object is sent: fh for CHANGE_FH, lock for any other value. The argument
    // not picked is ignored.
    return Packet(ACTION_CHANGE_MODE, type, type == CHANGE_FH ? MKBADDR(fh) : lock, mode);
}

// From here on an open file is named by fh_Arg1, not by the handle's address that Open() sent. The
// buffer is passed as an address without a copy, so it must stay valid until the call returns.
DosReply DosDevice::Read(FileHandle* fh, void* buffer, LONG length) {
    return Packet(ACTION_READ, fh->fh_Arg1, reinterpret_cast<intptr_t>(buffer), length);
}
DosReply DosDevice::Write(FileHandle* fh, const void* buffer, LONG length) {
    return Packet(ACTION_WRITE, fh->fh_Arg1, reinterpret_cast<intptr_t>(buffer), length);
}
DosReply DosDevice::Seek(FileHandle* fh, LONG offset, LONG mode) {
    return Packet(ACTION_SEEK, fh->fh_Arg1, offset, mode);
}
DosReply DosDevice::Close(FileHandle* fh) {
    // The record is freed whatever the reply, so fh must not be used again even after a failed
    // close. The failure is still reported, because both results are taken before the free.
    DosReply reply = Packet(ACTION_END, fh->fh_Arg1);
    FreeDosRecord(fh);
    return reply;
}
DosReply DosDevice::ExamineFH(FileHandle* fh, FileInfoBlock* fib) {
    return Packet(ACTION_EXAMINE_FH, fh->fh_Arg1, MKBADDR(fib));
}
DosReply DosDevice::DupLockFromFH(FileHandle* fh) {
    return Packet(ACTION_COPY_DIR_FH, fh->fh_Arg1);
}
DosReply DosDevice::ParentOfFH(FileHandle* fh) {
    return Packet(ACTION_PARENT_FH, fh->fh_Arg1);
}
DosReply DosDevice::Flush(FileHandle* fh) {
    return Packet(ACTION_FLUSH, fh->fh_Arg1);
}
DosReply DosDevice::FlushQueue(FileHandle* fh) {
    return Packet(ACTION_FLUSH_QUEUE, fh->fh_Arg1);
}
// One packet carries the fh_Arg1 of both files to a single port, so both must have been opened
// through this device.
DosReply DosDevice::CopyContent(FileHandle* from, FileHandle* to, ContentCopy* range) {
    return Packet(ACTION_COPY_CONTENT, from->fh_Arg1, to->fh_Arg1,
                  reinterpret_cast<intptr_t>(range));
}
DosReply DosDevice::SetFileSize(FileHandle* fh, LONG offset, LONG mode) {
    return Packet(ACTION_SET_FILE_SIZE, fh->fh_Arg1, offset, mode);
}
// These three setters build their own strings because their packets start with an unused 0, then
// the directory, then the name, an order namePacket() does not produce.
DosReply DosDevice::SetFileDate(BPTR dir, const char* name, const DateStamp* date, LONG millis) {
    BstrName bstr(name);
    if (!bstr.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(ACTION_SET_DATE, 0, dir, bstr.bstr(), reinterpret_cast<intptr_t>(date), millis);
}
DosReply DosDevice::SetProtection(BPTR dir, const char* name, ULONG mask) {
    BstrName bstr(name);
    if (!bstr.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(ACTION_SET_PROTECT, 0, dir, bstr.bstr(), static_cast<intptr_t>(mask));
}
DosReply DosDevice::SetComment(BPTR dir, const char* name, const char* comment) {
    // The comment is under the same length limit as the name, and one that is too long gives the
    // same component-name error.
    BstrName a(name), b(comment);
    if (!a.valid() || !b.valid()) return {DOSFALSE, ERROR_INVALID_COMPONENT_NAME};
    return Packet(ACTION_SET_COMMENT, 0, dir, a.bstr(), b.bstr());
}
// The 64-bit value travels by address, where Seek() passes a LONG directly. The address is that of
// this function's own parameter, so it is good only until Packet() returns; ChangeFileSize() does
// the same.
DosReply DosDevice::ChangeFilePosition(FileHandle* fh, int64_t position, LONG mode) {
    return Packet(ACTION_CHANGE_FILE_POSITION64, fh->fh_Arg1, reinterpret_cast<intptr_t>(&position),
                  mode);
}
// The handler writes the result through value, so it is meaningful only when the reply is ok;
// GetFileSize() works alike.
DosReply DosDevice::GetFilePosition(FileHandle* fh, int64_t* value) {
    return Packet(ACTION_GET_FILE_POSITION64, fh->fh_Arg1, reinterpret_cast<intptr_t>(value));
}
DosReply DosDevice::ChangeFileSize(FileHandle* fh, int64_t size, LONG mode) {
    return Packet(ACTION_CHANGE_FILE_SIZE64, fh->fh_Arg1, reinterpret_cast<intptr_t>(&size), mode);
}
DosReply DosDevice::GetFileSize(FileHandle* fh, int64_t* value) {
    return Packet(ACTION_GET_FILE_SIZE64, fh->fh_Arg1, reinterpret_cast<intptr_t>(value));
}
// The leading :: is needed because inside the class this method's name hides the struct's.
DosReply DosDevice::ExamineData(BPTR lock, ::ExamineData* exd) {
    return Packet(ACTION_EXAMINEDATA, lock, reinterpret_cast<intptr_t>(exd));
}
DosReply DosDevice::ExamineDataNext(BPTR lock, ::ExamineData* exd) {
    return Packet(ACTION_EXAMINEDATA_NEXT, lock, reinterpret_cast<intptr_t>(exd));
}
// count is all the handler is told about the extent of the memory behind exd, so it must not
// exceed the records there.
DosReply DosDevice::ExamineDataMany(BPTR lock, ::ExamineData* exd, LONG count) {
    return Packet(ACTION_EXAMINEDATA_MANY, lock, reinterpret_cast<intptr_t>(exd), count);
}
DosReply DosDevice::ExamineDataFH(FileHandle* fh, ::ExamineData* exd) {
    return Packet(ACTION_EXAMINEDATA_FH, fh->fh_Arg1, reinterpret_cast<intptr_t>(exd));
}
