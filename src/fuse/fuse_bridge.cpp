#define FUSE_USE_VERSION 312
#include "fuse/fuse_bridge.h"

#include "base/ascii.h"
#include "base/log.h"
#include "dos/scoped_dos_lock.h"
#include "fuse/caller_rights.h"
#include "fuse/chunked_reads.h"
#include "fuse/errno_map.h"
#include "fuse/kernel_invalidation.h"
#include "fuse/open_ahead.h"
#include "fuse/poll_request_signal.h"
#include "fuse/read_prefetch.h"
#include "fuse/stat_fill.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/bulk_memory.h"
#include "platform/dos_time.h"
#include "platform/exec_tasks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {
constexpr unsigned kIdleThreads = 32;
// The most threads that serve the kernel's requests at once: reads of files
// whose downloads stall each hold one (the kernel reads ahead of a program in
// the background, several requests per file, and goes on after the program
// was killed), and the rest must still find one free.
constexpr unsigned kMaxThreads = 64;
// How much a read in sequence asks of the handler at a time; the kernel's
// smaller reads that follow are served from it.
constexpr size_t kBridgeRead = 4 << 20;
// The least a read in sequence asks for, however small the file.
constexpr size_t kSmallestRead = 64 << 10;
// Threads that read the next chunk of files read in sequence: a prefetch
// waiting for the network holds one, and a file whose prefetch has not started
// when the kernel wants its bytes reads them itself.
constexpr unsigned kPrefetchThreads = 4;
// Folder entries a readdir takes from the handler per packet.
constexpr size_t kReaddirBatch = 256;

// The handler's handle of an open file, as its chunked reads use it: the read
// made ahead runs on a thread of the pool (read_prefetch.h).
class DosReads : public ChunkedReads::Handle {
  public:
    FileHandle* fh = nullptr;
    bool moveTo(int64_t offset) override;
    int read(uint8_t* buffer, size_t n) override;
    void beginRead(uint8_t* buffer, size_t n) override;
    bool endRead(int& got) override;

  private:
    std::shared_ptr<Prefetch> ahead_;
};

// An open file of the bridge. The kernel's requests come on several threads:
// those on one open file take turns (lock, held across their packets), so its
// handle sees them one by one; the fields below are guarded by it. Requests on
// different open files run side by side.
struct OpenFile {
    std::mutex lock;
    // The handler's handle: for a file opened ahead (open_ahead.h), set once
    // a request took the open (opened()).
    DosReads handle;
    FileHandle*& fh = handle.fh;
    OpenAhead openAhead;
    bool writing = false;
    // Chunks of kBridgeRead, or less for a file opened for reading that is
    // smaller (its chunk then holds it whole with no memory to spare); set at
    // open. A write or a change of size through this file drops them.
    ChunkedReads reads{handle};
};

// The open of file taken, before a request uses its handle: 0, or the errno of
// an open sent ahead that failed. The caller holds the file's lock.
int opened(OpenFile* file) {
    return file->openAhead.take(file->fh);
}

struct Bridge {
    DosDevice* dos = nullptr;
    PrefetchPool* prefetches = nullptr;
    const NameMapping* names = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
    bool readOnly = false;
    // The attributes the last listings reported, by path. The entries stay true
    // until this bridge changes the volume (a change forgets the paths it
    // touches, every path for a change of names) or a poll brings changes made
    // elsewhere (every path). Forgetting everything counts a new generation, so
    // that a listing that began before does not store what it read. Guarded by
    // seenLock, which is never held while a packet is in flight.
    std::mutex seenLock;
    struct Seen {
        struct stat st;
        bool document = false;
    };
    std::unordered_map<std::string, Seen> seen;
    uint64_t seenGeneration = 0;
    // The session once it exists: once it has ended (an unmount, a signal to
    // the mount), every call still waiting on the handler is given up.
    std::atomic<fuse_session*> session{nullptr};
};

// Whether a call of the calling thread should be given up: its program was
// interrupted, or the mount ends (then the prefetch threads' calls too).
bool callGivenUp(const Bridge& b) {
    if (fuse_interrupted() != 0) return true;
    fuse_session* session = b.session.load();
    return session != nullptr && fuse_session_exited(session) != 0;
}

// Takes the device's break check back when the bridge goes (after the
// threads that call it have ended).
struct BreakCheckHold {
    DosDevice& device;
    ~BreakCheckHold() { device.setBreakCheck(nullptr); }
};

Bridge& bridge() {
    return *static_cast<Bridge*>(fuse_get_context()->private_data);
}

// Names the calling thread's task after the process that made the request, so
// that the handler sees who reads, and gives it the control rights of the
// request's user.
// Each thread remembers the last process it served, so a stream of requests
// from one program reads its name once.
thread_local std::string senderName;

void nameSender() {
    thread_local pid_t named = -1;
    const fuse_context* context = fuse_get_context();
    const Bridge& b = *static_cast<const Bridge*>(context->private_data);
    SetTaskControlRights(FindTask(), ControlRightsOf(context->uid, b.uid, b.readOnly));
    pid_t pid = context->pid;
    if (pid == named && pid > 0) return;
    named = pid;
    senderName = "kernel";
    if (pid > 0) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        if (comm) std::getline(comm, senderName);
    }
    SetTaskName(FindTask(), senderName.c_str());
}

int err(const DosReply& r) {
    return -DosErrorToErrno(static_cast<LONG>(r.res2));
}

bool isDocument(const ExamineData& exd) {
    return IsDocument(exd);
}

void fillStat(const ExamineData& exd, struct stat* st) {
    const Bridge& b = bridge();
    FillStat(exd, b.uid, b.gid, st);
}

// Where a Linux path leads in the handler: a lock on the folder that holds its
// last name (none for the root's entries) and that name exactly ("" for the
// root itself). The handler's names never hold '/', so the folder's path is
// sent whole when it fits one name packet, else locked name by name. With
// whole, a path that fits one name packet is sent as the name, with no folder
// lock (no packets to lock and unlock it): for calls that only look an object
// up.
struct Target {
    std::unique_ptr<ScopedDosLock> folder;
    std::string name;
    BPTR dir() const { return folder ? folder->bptr() : 0; }
};

// 0, -EINVAL for a name that is not well-formed UTF-8, or the folder's error.
int targetOf(const std::string& linuxPath, Target& target, bool whole = false) {
    Bridge& b = bridge();
    std::vector<std::string> names;
    size_t i = 0;
    while (i < linuxPath.size()) {
        size_t end = linuxPath.find('/', i);
        if (end == std::string::npos) end = linuxPath.size();
        if (end > i) {
            auto local = b.names->toLocal(std::string_view(linuxPath).substr(i, end - i));
            if (!local) return -EINVAL;
            names.push_back(*local);
        }
        i = end + 1;
    }
    if (names.empty()) return 0;
    std::string wholePath;
    for (const std::string& name : names) wholePath += (wholePath.empty() ? "" : "/") + name;
    if (whole && wholePath.size() <= kBcplMaxLength) {
        target.name = std::move(wholePath);
        return 0;
    }
    target.name = names.back();
    names.pop_back();
    if (names.empty()) return 0;
    std::string folderPath;
    for (const std::string& name : names) folderPath += (folderPath.empty() ? "" : "/") + name;
    if (folderPath.size() <= kBcplMaxLength) {
        target.folder = std::make_unique<ScopedDosLock>(
            *b.dos, b.dos->Lock(0, folderPath.c_str(), SHARED_LOCK));
        return target.folder->ok() ? 0
                                   : -DosErrorToErrno(static_cast<LONG>(target.folder->error()));
    }
    for (const std::string& name : names) {
        auto next = std::make_unique<ScopedDosLock>(
            *b.dos, b.dos->Lock(target.dir(), name.c_str(), SHARED_LOCK));
        if (!next->ok()) return -DosErrorToErrno(static_cast<LONG>(next->error()));
        target.folder = std::move(next);
    }
    return 0;
}

// A shared lock on the object at a Linux path.
int lockPath(const std::string& linuxPath, std::unique_ptr<ScopedDosLock>& lock) {
    Bridge& b = bridge();
    Target target;
    int r = targetOf(linuxPath, target, true);
    if (r != 0) return r;
    lock = std::make_unique<ScopedDosLock>(
        *b.dos, b.dos->Lock(target.dir(), target.name.c_str(), SHARED_LOCK));
    return lock->ok() ? 0 : -DosErrorToErrno(static_cast<LONG>(lock->error()));
}

// Examines the object at a Linux path (the root included).
int examinePath(const std::string& linuxPath, ExamineData& exd) {
    std::unique_ptr<ScopedDosLock> lock;
    int r = lockPath(linuxPath, lock);
    if (r != 0) return r;
    DosReply e = bridge().dos->ExamineData(lock->bptr(), &exd);
    return e.ok() ? 0 : err(e);
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    conn->max_write = 1024 * 1024;
    conn->max_readahead = 1024 * 1024;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // O_TRUNC comes with the open, which then replaces the content at once.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return fuse_get_context()->private_data;
}

// With an open file (the kernel's reads and seeks ask so) the attributes come
// from its handle: its path may name nothing, or another object, once a poll
// has renamed, moved or trashed it elsewhere.
int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    nameSender();
    if (fi != nullptr && fi->fh != 0) {
        auto* file = reinterpret_cast<OpenFile*>(fi->fh);
        std::lock_guard<std::mutex> turn(file->lock);
        if (int failed = opened(file)) return failed;
        auto exd = std::make_unique<ExamineData>();
        DosReply r = bridge().dos->ExamineDataFH(file->fh, exd.get());
        if (!r.ok()) return err(r);
        fillStat(*exd, st);
        return 0;
    }
    {
        Bridge& b = bridge();
        std::lock_guard<std::mutex> guard(b.seenLock);
        auto known = b.seen.find(path);
        if (known != b.seen.end()) {
            *st = known->second.st;
            return 0;
        }
    }
    auto exd = std::make_unique<ExamineData>();
    int r = examinePath(path, *exd);
    if (r == 0) fillStat(*exd, st);
    return r;
}

void forgetSeen(Bridge& b) {
    std::lock_guard<std::mutex> guard(b.seenLock);
    b.seen.clear();
    b.seenGeneration++;
}

// A change of names or of folders forgets everything the listings reported.
void changed() {
    forgetSeen(bridge());
}

// A change of one object's content or date forgets what was seen of it.
void changedContent(const char* path) {
    if (path == nullptr) return;
    Bridge& b = bridge();
    std::lock_guard<std::mutex> guard(b.seenLock);
    b.seen.erase(path);
    b.seenGeneration++;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    nameSender();
    Bridge& b = bridge();
    std::unique_ptr<ScopedDosLock> lock;
    int found = lockPath(path, lock);
    if (found != 0) return found;
    // Entries come kReaddirBatch to a packet; the first record keeps the
    // enumeration's cursor.
    std::vector<ExamineData> exd(kReaddirBatch);
    DosReply r = b.dos->ExamineData(lock->bptr(), exd.data());
    if (!r.ok()) return err(r);
    if (exd[0].exd_Type <= 0) return -ENOTDIR;
    std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(b.seenLock);
        generation = b.seenGeneration;
    }
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (;;) {
        r = b.dos->ExamineDataMany(lock->bptr(), exd.data(), static_cast<LONG>(exd.size()));
        // A folder's entries are listed at the first step: its failure is
        // the readdir's.
        if (r.res1 <= 0 && r.res2 != ERROR_NO_MORE_ENTRIES) return err(r);
        if (r.res1 <= 0) break;
        for (size_t i = 0; i < static_cast<size_t>(r.res1) && i < exd.size(); ++i) {
            struct stat st;
            fillStat(exd[i], &st);
            std::string name = b.names->toLinux(exd[i].exd_Name);
            {
                std::lock_guard<std::mutex> guard(b.seenLock);
                if (b.seenGeneration == generation)
                    b.seen[prefix + name] = {st, isDocument(exd[i])};
            }
            filler(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
        }
    }
    return 0;
}

// Exports a document that was just opened for reading, so that its size is
// known before the first read (tar and rsync take the size of an open file from
// fstat), and has the kernel ask for the attributes again.
int exportOpened(const char* path, OpenFile* file) {
    Bridge& b = bridge();
    char none = 0;
    DosReply r = b.dos->Read(file->fh, &none, 0);
    if (r.res1 < 0) return r.res2 != 0 ? err(r) : -EIO;
    auto exd = std::make_unique<ExamineData>();
    if (b.dos->ExamineDataFH(file->fh, exd.get()).ok() && exd->exd_FileSize >= 0) {
        {
            std::lock_guard<std::mutex> guard(b.seenLock);
            Bridge::Seen& seen = b.seen[path];
            fillStat(*exd, &seen.st);
            seen.document = true;
        }
        fuse_invalidate_path(fuse_get_context()->fuse, path);
    }
    return 0;
}

// The DOS open action as the bridge sends it: in the host's shared mode, since
// POSIX lets any number of opens of one file stand side by side.
LONG sharedOpen(LONG action) {
    switch (action) {
    case ACTION_FINDINPUT:
        return ACTION_FINDINPUT_SHARED;
    case ACTION_FINDOUTPUT:
        return ACTION_FINDOUTPUT_SHARED;
    default:
        return ACTION_FINDUPDATE_SHARED;
    }
}

// What the listings showed of the object at path (whether it is a document,
// its size); false when they showed nothing.
bool seenAs(const char* path, bool& document, int64_t& size) {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> guard(b.seenLock);
    auto known = b.seen.find(path);
    if (known == b.seen.end()) return false;
    document = known->second.document;
    size = known->second.st.st_size;
    return true;
}

int openWith(const char* path, LONG action, fuse_file_info* fi) {
    nameSender();
    if (action != ACTION_FINDINPUT) changed();
    Bridge& b = bridge();
    Target target;
    // A file opened for reading is only looked up; one opened for writing may
    // be made in its folder.
    int found = targetOf(path, target, action == ACTION_FINDINPUT);
    if (found != 0) return found;
    auto file = std::make_unique<OpenFile>();
    bool document = false;
    int64_t size = -1;
    bool listed = action == ACTION_FINDINPUT && seenAs(path, document, size);
    if (listed && !document && size > 0 && !target.folder) {
        // A stored file the listings showed, with bytes the kernel will ask
        // for: the handler's open is sent behind this reply.
        file->openAhead.begin(*b.prefetches, *b.dos, target.name, senderName);
    } else {
        DosReply r = b.dos->Open(target.dir(), target.name.c_str(), sharedOpen(action), &file->fh);
        if (!r.ok()) return err(r);
        if (action == ACTION_FINDINPUT && !listed) {
            // Not listed (or forgotten since): the handle says.
            auto exd = std::make_unique<ExamineData>();
            if (b.dos->ExamineDataFH(file->fh, exd.get()).ok()) {
                document = isDocument(*exd);
                size = exd->exd_FileSize;
            }
        }
    }
    // A chunk one byte longer than the file: its read ends the file.
    size_t chunk = kBridgeRead;
    if (!document && size >= 0 && size < static_cast<int64_t>(kBridgeRead))
        chunk = std::max<size_t>(kSmallestRead, static_cast<size_t>(size) + 1);
    file->writing = action != ACTION_FINDINPUT;
    file->reads.shape(chunk, !file->writing);
    // The kernel keeps what it read of a stored file from one open to the
    // next: a change of the file, here or seen at a poll, invalidates it.
    if (!file->writing && !document) fi->keep_cache = 1;
    // A reader's close has nothing to flush (opFlush): the kernel is told not
    // to ask, which spares every close(2) of it a trip here.
    if (!file->writing) fi->noflush = 1;
    if (document) {
        fi->direct_io = 1;
        int exported = exportOpened(path, file.get());
        if (exported != 0) {
            b.dos->Close(file->fh);
            return exported;
        }
    }
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    return 0;
}

// Read-only opens read; any other open writes as well: with O_TRUNC the content
// is replaced (the DOS output mode), else it is updated where written.
int opOpen(const char* path, fuse_file_info* fi) {
    int mode = fi->flags & O_ACCMODE;
    if (mode == O_RDONLY) return openWith(path, ACTION_FINDINPUT, fi);
    return openWith(path, (fi->flags & O_TRUNC) ? ACTION_FINDOUTPUT : ACTION_FINDUPDATE, fi);
}

// Of a mode, the drive keeps the owner's execute bit of files (see opChmod).
int setExecutable(const char* path, bool executable) {
    Bridge& b = bridge();
    Target target;
    int found = targetOf(path, target);
    if (found != 0) return found;
    changedContent(path);
    DosReply r =
        b.dos->SetProtection(target.dir(), target.name.c_str(), executable ? 0 : FIBF_EXECUTE);
    return r.ok() ? 0 : err(r);
}

// A file made with the owner's execute bit (cp of a program, a linker's
// output) keeps it.
int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    int r = openWith(path, ACTION_FINDOUTPUT, fi);
    if (r != 0 || (mode & S_IXUSR) == 0) return r;
    return setExecutable(path, true);
}

// The errno of a failed read. Not found: the content this file was opened on
// is no longer the drive's.
int readFailure(const DosReply& r) {
    return r.res2 == ERROR_OBJECT_NOT_FOUND ? -ESTALE : -EIO;
}

int readOutcome(const DosReply& r) {
    return r.res1 < 0 ? readFailure(r) : static_cast<int>(r.res1);
}

bool DosReads::moveTo(int64_t offset) {
    return bridge().dos->ChangeFilePosition(fh, offset, OFFSET_BEGINNING).ok();
}

int DosReads::read(uint8_t* buffer, size_t n) {
    return readOutcome(bridge().dos->Read(fh, buffer, static_cast<LONG>(n)));
}

void DosReads::beginRead(uint8_t* buffer, size_t n) {
    auto prefetch = std::make_shared<Prefetch>();
    DosDevice* dos = bridge().dos;
    FileHandle* handle = fh;
    auto* into = reinterpret_cast<char*>(buffer);
    auto length = static_cast<LONG>(n);
    prefetch->send = [dos, handle, into, length] { return dos->Read(handle, into, length); };
    prefetch->taskName = senderName;
    ahead_ = prefetch;
    bridge().prefetches->submit(std::move(prefetch));
}

bool DosReads::endRead(int& got) {
    std::shared_ptr<Prefetch> ahead = std::move(ahead_);
    if (!ahead || !PrefetchPool::collect(*ahead)) return false;
    got = readOutcome(ahead->reply);
    return true;
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    nameSender();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    std::lock_guard<std::mutex> turn(file->lock);
    if (int failed = opened(file)) return failed;
    return file->reads.read(reinterpret_cast<uint8_t*>(buffer), size, offset);
}

int opWrite(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    nameSender();
    Bridge& b = bridge();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    std::lock_guard<std::mutex> turn(file->lock);
    if (!file->writing) return -EBADF;
    changedContent(path);
    file->reads.dropChunks();
    if (!file->reads.seek(offset)) {
        // Writing past the end: the file grows to offset first, with zero bytes.
        DosReply grown = b.dos->ChangeFileSize(file->fh, offset, OFFSET_BEGINNING);
        if (!grown.ok()) return err(grown);
        if (!file->reads.seek(offset)) return -EIO;
    }
    DosReply r = b.dos->Write(file->fh, data, static_cast<LONG>(size));
    if (r.res1 != static_cast<intptr_t>(size)) return r.res2 != 0 ? err(r) : -EIO;
    file->reads.movedOn(static_cast<int64_t>(size));
    return static_cast<int>(size);
}

// Every close() of a written file hands over what changed since the last
// close: queued for upload under write-back (close() returns once it is in the
// queue's journal), else committed, so that close() reports a failed upload.
// The file stays open until release. A reader's close has nothing to send and
// takes no turn: it never waits for reads still running on the file (a killed
// program's close would wait for the kernel's reads ahead of it, as long as
// their downloads stall).
int opFlush(const char* path, fuse_file_info* fi) {
    nameSender();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    if (!file->writing) return 0;
    std::lock_guard<std::mutex> turn(file->lock);
    changedContent(path);
    DosReply r = bridge().dos->FlushQueue(file->fh);
    return r.ok() ? 0 : err(r);
}

// fsync(2) and fdatasync(2), on any descriptor of the file, wait until its
// content is on the drive and answer the upload's outcome.
int opFsync(const char* path, int, fuse_file_info* fi) {
    nameSender();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    std::lock_guard<std::mutex> turn(file->lock);
    if (int failed = opened(file)) return failed;
    if (file->writing) changedContent(path);
    DosReply r = bridge().dos->Flush(file->fh);
    return r.ok() ? 0 : err(r);
}

// copy_file_range(2), which cp uses, is asked of the handler: the whole of a
// stored file copied into a file just made or emptied becomes the drive's own
// copy, no byte passing through here. What the handler cannot copy so it
// answers with EOPNOTSUPP, on which the kernel (or cp) copies by reading and
// writing; never ENOSYS, which would turn the operation off for the mount.
ssize_t opCopyFileRange(const char*, fuse_file_info* in, off_t inOffset, const char* path,
                        fuse_file_info* out, off_t outOffset, size_t size, int flags) {
    nameSender();
    if (flags != 0) return -EINVAL;
    if (in == nullptr || out == nullptr || in->fh == 0 || out->fh == 0) return -EOPNOTSUPP;
    auto* source = reinterpret_cast<OpenFile*>(in->fh);
    auto* target = reinterpret_cast<OpenFile*>(out->fh);
    if (source == target) return -EOPNOTSUPP;
    std::scoped_lock turns(source->lock, target->lock);
    if (!target->writing) return -EBADF;
    if (int failed = opened(source)) return failed;
    source->reads.settle();
    target->reads.settle();
    changedContent(path);
    target->reads.dropChunks();
    ContentCopy range;
    range.sourceOffset = inOffset;
    range.destinationOffset = outOffset;
    range.length = static_cast<int64_t>(std::min<size_t>(size, INT64_MAX));
    DosReply r = bridge().dos->CopyContent(source->fh, target->fh, &range);
    if (!r.ok()) return err(r);
    return static_cast<ssize_t>(range.length);
}

int opRelease(const char* path, fuse_file_info* fi) {
    nameSender();
    std::unique_ptr<OpenFile> file(reinterpret_cast<OpenFile*>(fi->fh));
    // The kernel sends release after every other request on the file has ended;
    // the lock is taken all the same, for requests still returning.
    std::lock_guard<std::mutex> turn(file->lock);
    // An open sent ahead that failed left nothing to close.
    if (opened(file.get()) != 0) return 0;
    file->reads.settle();
    if (file->writing) changedContent(path);
    bridge().dos->Close(file->fh);
    return 0;
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    nameSender();
    changedContent(path);
    Bridge& b = bridge();
    if (fi != nullptr) {
        auto* file = reinterpret_cast<OpenFile*>(fi->fh);
        std::lock_guard<std::mutex> turn(file->lock);
        if (!file->writing) return -EBADF;
        file->reads.dropChunks();
        DosReply r = b.dos->ChangeFileSize(file->fh, size, OFFSET_BEGINNING);
        if (r.ok()) file->reads.cutAt(size);
        return r.ok() ? 0 : err(r);
    }
    Target target;
    int found = targetOf(path, target);
    if (found != 0) return found;
    FileHandle* fh = nullptr;
    DosReply opened = b.dos->Open(target.dir(), target.name.c_str(), ACTION_FINDUPDATE_SHARED, &fh);
    if (!opened.ok()) return err(opened);
    DosReply r = b.dos->ChangeFileSize(fh, size, OFFSET_BEGINNING);
    DosReply closed = b.dos->Close(fh);
    if (!r.ok()) return err(r);
    return closed.ok() ? 0 : err(closed);
}

int opMkdir(const char* path, mode_t) {
    nameSender();
    changed();
    Bridge& b = bridge();
    Target target;
    int found = targetOf(path, target);
    if (found != 0) return found;
    ScopedDosLock made(*b.dos, b.dos->CreateDir(target.dir(), target.name.c_str()));
    return made.ok() ? 0 : -DosErrorToErrno(static_cast<LONG>(made.error()));
}

int removeObject(const char* path, bool wantDir) {
    nameSender();
    changed();
    Bridge& b = bridge();
    auto exd = std::make_unique<ExamineData>();
    int r = examinePath(path, *exd);
    if (r != 0) return r;
    bool dir = exd->exd_Type > 0;
    if (dir != wantDir) return wantDir ? -ENOTDIR : -EISDIR;
    Target target;
    r = targetOf(path, target);
    if (r != 0) return r;
    DosReply d = b.dos->DeleteFile(target.dir(), target.name.c_str());
    return d.ok() ? 0 : err(d);
}

int opUnlink(const char* path) {
    return removeObject(path, false);
}
int opRmdir(const char* path) {
    return removeObject(path, true);
}

// Linux's rename replaces an existing target (a file by a file, an empty folder
// by a folder): the handler's replace (volume/file_replace.h) gives a file
// written here to the target in place, or removes the target first. With
// RENAME_NOREPLACE the handler's refusal (EEXIST) stands. Names are matched
// exactly, so only the same path is the same object.
int opRename(const char* from, const char* to, unsigned int flags) {
    nameSender();
    changed();
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    Bridge& b = bridge();
    Target a, c;
    int found = targetOf(from, a);
    if (found == 0) found = targetOf(to, c);
    if (found != 0) return found;
    if (!(flags & RENAME_NOREPLACE) && std::string(from) != to) {
        auto target = std::make_unique<ExamineData>();
        if (examinePath(to, *target) == 0) {
            auto source = std::make_unique<ExamineData>();
            int r = examinePath(from, *source);
            if (r != 0) return r;
            bool sourceDir = source->exd_Type > 0, targetDir = target->exd_Type > 0;
            if (targetDir != sourceDir) return targetDir ? -EISDIR : -ENOTDIR;
            DosReply d = b.dos->Replace(a.dir(), a.name.c_str(), c.dir(), c.name.c_str());
            return d.ok() ? 0 : err(d);
        }
    }
    DosReply r = b.dos->Rename(a.dir(), a.name.c_str(), c.dir(), c.name.c_str());
    return r.ok() ? 0 : err(r);
}

int opStatfs(const char*, struct statvfs* st) {
    nameSender();
    InfoData info;
    DosReply r = bridge().dos->DiskInfo(&info);
    if (!r.ok()) return err(r);
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = static_cast<unsigned long>(info.id_BytesPerBlock);
    st->f_blocks = static_cast<uint32_t>(info.id_NumBlocks);
    uint32_t used = static_cast<uint32_t>(info.id_NumBlocksUsed);
    st->f_bfree = st->f_bavail = st->f_blocks > used ? st->f_blocks - used : 0;
    st->f_namemax = 255;
    return 0;
}

// Of a mode, the drive keeps one bit: the owner's execute bit of a file, which
// shows as the three execute bits. Every other bit, and every bit of a folder
// or a document, is accepted without effect; owners have no place on the drive.
int opChmod(const char* path, mode_t mode, fuse_file_info*) {
    nameSender();
    auto exd = std::make_unique<ExamineData>();
    int r = examinePath(path, *exd);
    if (r != 0) return r;
    if (exd->exd_Type > 0 || isDocument(*exd)) return 0;
    bool executable = (mode & S_IXUSR) != 0;
    if (executable == ((exd->exd_Protection & FIBF_EXECUTE) == 0)) return 0;
    return setExecutable(path, executable);
}
int opChown(const char*, uid_t, gid_t, fuse_file_info*) {
    return 0;
}

// The drive has no links: both kinds are refused as on other file systems
// without them.
int opSymlink(const char*, const char*) {
    return -EPERM;
}
int opLink(const char*, const char*) {
    return -EPERM;
}

// The modification time is kept on the drive, to the millisecond; the access
// time is not kept.
int opUtimens(const char* path, const timespec times[2], fuse_file_info*) {
    nameSender();
    timespec mtime = times[1];
    if (mtime.tv_nsec == UTIME_OMIT) return 0;
    if (mtime.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &mtime);
    DateStamp stamp = DateStampFromUnix(std::chrono::seconds(mtime.tv_sec) +
                                        std::chrono::microseconds(mtime.tv_nsec / 1000));
    LONG millis = static_cast<LONG>(mtime.tv_nsec / 1000000);
    changedContent(path);
    Bridge& b = bridge();
    Target target;
    int found = targetOf(path, target);
    if (found != 0) return found;
    DosReply r = b.dos->SetFileDate(target.dir(), target.name.c_str(), &stamp, millis);
    return r.ok() ? 0 : err(r);
}

// The Linux paths that changes touched: where each object showed and shows, and
// the folders of both.
std::vector<std::string> pathsTouched(const NameMapping& names,
                                      const std::vector<ShownChange>& shown) {
    std::set<std::string> paths;
    auto add = [&](const std::optional<ShownPath>& at) {
        if (!at) return;
        std::string path, folder = "/";
        for (const std::string& name : *at) {
            folder = path.empty() ? "/" : path;
            path += "/" + names.toLinux(name);
        }
        paths.insert(folder);
        if (!path.empty()) paths.insert(path);
    };
    for (const ShownChange& change : shown) {
        add(change.before);
        add(change.after);
    }
    return {paths.begin(), paths.end()};
}

} // namespace

namespace {
// A failed request names its file at info; the answers that lookups and probes
// expect (no such file, exists, not empty, wrong type) only at debug.
void logFailure(const char* request, const char* path, int result) {
    int e = -result;
    bool expected = e == ENOENT || e == EEXIST || e == ENOTEMPTY || e == ENOTDIR || e == EISDIR;
    Log(expected ? LogLevel::Debug : LogLevel::Info, "%s %s: %s", request, path, std::strerror(e));
}

// A copy that the drive cannot make is no failure: it is made by reading and
// writing.
ssize_t loggedCopyFileRange(const char* from, fuse_file_info* in, off_t inOffset, const char* to,
                            fuse_file_info* out, off_t outOffset, size_t size, int flags) {
    ssize_t r = opCopyFileRange(from, in, inOffset, to, out, outOffset, size, flags);
    if (r < 0 && r != -EOPNOTSUPP) logFailure("copy_file_range", to, static_cast<int>(r));
    return r;
}

template <const char* Name, auto Op> struct Logged;
template <const char* Name, typename... A, int (*Op)(const char*, A...)> struct Logged<Name, Op> {
    static int call(const char* path, A... args) {
        int r = Op(path, args...);
        if (r < 0) logFailure(Name, path, r);
        return r;
    }
};

constexpr char kGetattr[] = "getattr", kReaddir[] = "readdir", kOpen[] = "open",
               kCreate[] = "create", kRead[] = "read", kWrite[] = "write", kFlush[] = "close",
               kFsync[] = "fsync", kTruncate[] = "truncate", kMkdir[] = "mkdir",
               kUnlink[] = "unlink", kRmdir[] = "rmdir", kRename[] = "rename", kStatfs[] = "statfs",
               kUtimens[] = "utimens", kChmod[] = "chmod";
} // namespace

int RunFuseBridge(DosDevice& device, const NameMapping& names, const BridgeOptions& options,
                  std::string& error) {
    static fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = Logged<kGetattr, opGetattr>::call;
    ops.readdir = Logged<kReaddir, opReaddir>::call;
    ops.open = Logged<kOpen, opOpen>::call;
    ops.create = Logged<kCreate, opCreate>::call;
    ops.read = Logged<kRead, opRead>::call;
    ops.write = Logged<kWrite, opWrite>::call;
    ops.flush = Logged<kFlush, opFlush>::call;
    ops.fsync = Logged<kFsync, opFsync>::call;
    ops.release = opRelease;
    ops.copy_file_range = loggedCopyFileRange;
    ops.truncate = Logged<kTruncate, opTruncate>::call;
    ops.mkdir = Logged<kMkdir, opMkdir>::call;
    ops.unlink = Logged<kUnlink, opUnlink>::call;
    ops.rmdir = Logged<kRmdir, opRmdir>::call;
    ops.rename = Logged<kRename, opRename>::call;
    ops.statfs = Logged<kStatfs, opStatfs>::call;
    ops.chmod = Logged<kChmod, opChmod>::call;
    ops.chown = opChown;
    ops.utimens = Logged<kUtimens, opUtimens>::call;
    ops.symlink = opSymlink;
    ops.link = opLink;

    BreakCheckHold breakCheck{device};
    Bridge state;
    // Ends (its threads joined) before the session goes, which its threads'
    // break checks look at.
    auto prefetches = std::make_unique<PrefetchPool>(kPrefetchThreads);
    state.prefetches = prefetches.get();
    state.dos = &device;
    // A program waiting on the mount that gets a signal (Ctrl-C, kill) is let
    // go: its call is given up where the handler can, and answered EINTR. So
    // is every call at the end of the mount: a read that waits for a stalled
    // download holds up no unmount (it only reads, so nothing is lost).
    device.setBreakCheck([&state] { return callGivenUp(state); });
    state.names = &names;
    state.uid = getuid();
    state.gid = getgid();
    state.readOnly = options.readOnly;
    std::vector<std::string> words = {"cirrusvol",         "-o", "fsname=cirrusvol",   "-o",
                                      "subtype=cirrusvol", "-o", "default_permissions"};
    for (const std::string& option : options.mountOptions) {
        words.push_back("-o");
        words.push_back(option);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &state);
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        error = "FUSE refused the mount options (see its message above)";
        return 1;
    }
    if (fuse_mount(fs, options.mountPoint.c_str()) != 0) {
        fuse_destroy(fs);
        error = "FUSE could not mount on " + options.mountPoint + " (see its message above)";
        return 1;
    }
    // Every read and write of up to 1 MiB gets a buffer of its own from the C
    // library: keep those in the heap rather than mapping fresh pages each time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    fuse_session* session = fuse_get_session(fs);
    state.session = session;
    fuse_set_signal_handlers(session);
    int rc;
    {
        // Polls of changes made elsewhere reach the caches: this bridge's at
        // once, the kernel's through the invalidation thread.
        KernelInvalidation invalidation(fs);
        SetChangeSink([&state, &invalidation](const std::vector<ShownChange>& shown) {
            forgetSeen(state);
            invalidation.invalidate(pathsTouched(*state.names, shown));
        });
        PollRequestSignal pollRequests([&device] { device.RequestPoll(); });
        if (options.onMounted) options.onMounted();
        // Requests are served on several threads, so that a read waiting for the
        // network holds up no other program. Idle threads stay (each is a task
        // of the host layer, whose records live until the program ends).
        fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(loop, 0);
        fuse_loop_cfg_set_idle_threads(loop, kIdleThreads);
        fuse_loop_cfg_set_max_threads(loop, kMaxThreads);
        rc = fuse_loop_mt(fs, loop);
        fuse_loop_cfg_destroy(loop);
        SetChangeSink(nullptr);
    }
    prefetches.reset();
    state.prefetches = nullptr;
    state.session = nullptr;
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc < 0 ? 1 : 0;
}
