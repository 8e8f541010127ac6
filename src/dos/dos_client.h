#pragma once
// The host DOS client: what dos.library is to an Amiga program. It mounts the
// handler as a device's handler and sends one packet per call, from the calling
// task's own port, returning res1 and res2. Calls may come from any thread; each
// thread is a task of its own, named as SetTaskName names it (the handler reads
// the sender's name).
#include "platform/dos_records.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct DosReply {
    intptr_t res1 = 0;
    intptr_t res2 = 0;
    bool ok() const { return res1 != 0; }
};

class DosDevice {
  public:
    // Makes the device node, starts the handler process with its start-up packet
    // and waits until the volume serves packets. On failure (no volume, or the
    // task process ended during sign-in) returns null with the reason in error.
    static std::unique_ptr<DosDevice> Mount(std::string& error);
    DosDevice(const DosDevice&) = delete;
    DosDevice& operator=(const DosDevice&) = delete;
    // Dismounts when still mounted.
    ~DosDevice();
    // Sends ACTION_DIE and waits until the handler process has ended.
    DosReply Dismount();
    bool mounted() const;

    // Locks are BPTRs as the handler replies them; 0 stands for the volume's root.
    DosReply Lock(BPTR dir, const char* name, LONG mode);
    DosReply UnLock(BPTR lock);
    DosReply DupLock(BPTR lock);
    DosReply ParentDir(BPTR lock);
    DosReply SameLock(BPTR a, BPTR b);
    DosReply Examine(BPTR lock, FileInfoBlock* fib);
    DosReply ExNext(BPTR lock, FileInfoBlock* fib);
    DosReply Info(BPTR lock, InfoData* info);
    DosReply DiskInfo(InfoData* info);
    DosReply CreateDir(BPTR dir, const char* name);
    DosReply DeleteFile(BPTR dir, const char* name);
    DosReply Rename(BPTR fromDir, const char* from, BPTR toDir, const char* to);
    // Host: a rename that replaces an existing target (ACTION_REPLACE_OBJECT).
    DosReply Replace(BPTR fromDir, const char* from, BPTR toDir, const char* to);
    DosReply Inhibit(bool on);
    DosReply CurrentVolume();
    DosReply IsFilesystem();

    // Opens name with ACTION_FINDINPUT, ACTION_FINDOUTPUT or ACTION_FINDUPDATE;
    // on success *handle is a FileHandle owned by the caller until Close.
    DosReply Open(BPTR dir, const char* name, LONG action, FileHandle** handle);
    DosReply OpenFromLock(BPTR lock, FileHandle** handle);
    // ACTION_CHANGE_MODE: type CHANGE_LOCK with a lock, or CHANGE_FH with an open
    // file; mode as the action takes it.
    DosReply ChangeMode(LONG type, BPTR lock, FileHandle* handle, LONG mode);
    DosReply Read(FileHandle* handle, void* buffer, LONG length);
    DosReply Write(FileHandle* handle, const void* buffer, LONG length);
    DosReply Seek(FileHandle* handle, LONG offset, LONG mode);
    // Sends ACTION_END and frees the FileHandle whatever the reply.
    DosReply Close(FileHandle* handle);
    DosReply ExamineFH(FileHandle* handle, FileInfoBlock* fib);
    // Commits what was written through handle (ACTION_FLUSH with the handle);
    // the handle stays open.
    DosReply Flush(FileHandle* handle);
    // Host: a close of one descriptor (ACTION_FLUSH_QUEUE): queues what
    // changed without waiting for its upload under write-back.
    DosReply FlushQueue(FileHandle* handle);
    // Host: has the whole content of from copied into to on the drive's side
    // (ACTION_COPY_CONTENT); range gives the offsets and length asked for, and
    // on success the bytes copied.
    DosReply CopyContent(FileHandle* from, FileHandle* to, ContentCopy* range);
    // Res1: the new size, or -1 with the error in res2.
    DosReply SetFileSize(FileHandle* handle, LONG offset, LONG mode);
    // millis (0 to 999), when not 0, replaces the fraction of date's ticks.
    DosReply SetFileDate(BPTR dir, const char* name, const DateStamp* date, LONG millis = 0);
    DosReply SetProtection(BPTR dir, const char* name, ULONG mask);
    DosReply SetComment(BPTR dir, const char* name, const char* comment);
    // The 64-bit actions: Res1 DOSTRUE or DOSFALSE; the Get calls store the value
    // in *value.
    DosReply ChangeFilePosition(FileHandle* handle, int64_t position, LONG mode);
    DosReply GetFilePosition(FileHandle* handle, int64_t* value);
    DosReply ChangeFileSize(FileHandle* handle, int64_t size, LONG mode);
    DosReply GetFileSize(FileHandle* handle, int64_t* value);
    // The 64-bit examine: of a lock's object (0: the root), of the next entry of
    // the folder examined into exd, of an open file.
    DosReply ExamineData(BPTR lock, ::ExamineData* exd);
    DosReply ExamineDataNext(BPTR lock, ::ExamineData* exd);
    // The next entries into exd[0..count), exd[0] being the enumeration's
    // record; res1 the count filled.
    DosReply ExamineDataMany(BPTR lock, ::ExamineData* exd, LONG count);
    DosReply ExamineDataFH(FileHandle* handle, ::ExamineData* exd);
    DosReply DupLockFromFH(FileHandle* handle);
    DosReply ParentOfFH(FileHandle* handle);

    // Any packet, arguments as given.
    DosReply Packet(LONG action, intptr_t a1 = 0, intptr_t a2 = 0, intptr_t a3 = 0, intptr_t a4 = 0,
                    intptr_t a5 = 0);
    DeviceNode* deviceNode() { return node_; }

    // Host: asks the handler for a poll of the drive's changes as soon as the
    // command in flight ends. Any thread; nothing happens unless mounted.
    void RequestPoll();
    // Asks for a poll and waits until it has been applied (a minute at most):
    // what changed on the drive before the call shows afterwards.
    bool PollAndWait();

    // From now on each call also asks interrupted() while it waits: once true,
    // the handler is asked to give the call up (see DoPktBreakable), and the call
    // may end with ERROR_BREAK. Any thread (a call already waiting keeps the
    // check it began with); null ends the checks.
    void setBreakCheck(std::function<bool()> interrupted);

  private:
    struct State;
    DosDevice();
    std::mutex breakLock_;
    std::shared_ptr<const std::function<bool()>> breakCheck_; // guarded by breakLock_
    DosReply namePacket(LONG action, intptr_t a1, const char* name, intptr_t a3 = 0);

    DeviceNode* node_ = nullptr;
    std::shared_ptr<State> state_;
};

// A BCPL string in its own longword-aligned block: length byte, characters, NUL.
class BstrName {
  public:
    explicit BstrName(const char* text);
    ~BstrName();
    BstrName(const BstrName&) = delete;
    BstrName& operator=(const BstrName&) = delete;
    BSTR bstr() const { return block_ == nullptr ? 0 : MKBADDR(block_); }
    bool valid() const { return block_ != nullptr; }

  private:
    unsigned char* block_ = nullptr;
};
