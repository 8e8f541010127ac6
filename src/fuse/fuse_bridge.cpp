#define FUSE_USE_VERSION 35
#include "fuse/fuse_bridge.h"

#include "base/log.h"
#include "dos/scoped_dos_lock.h"
#include "fuse/errno_map.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_time.h"
#include "platform/exec_tasks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <fuse.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// An open file of the bridge.
struct OpenFile {
    FileHandle* fh = nullptr;
    bool writing = false;
    int64_t position = 0; // where the handler's handle stands
    bool closed = false;
    std::string path; // a new file's path until it is closed
};

struct Bridge {
    DosDevice* dos;
    const NameMapping* names;
    uid_t uid;
    gid_t gid;
    // New files being written: the handler names them only once their remote
    // entry exists, so their attributes come from here meanwhile.
    std::map<std::string, OpenFile*> created;
    // What the last listings reported, by path. Only this bridge changes the
    // volume, so the entries stay true until its next change, which empties it.
    std::unordered_map<std::string, FileInfoLong> seen;
};

Bridge& bridge() {
    return *static_cast<Bridge*>(fuse_get_context()->private_data);
}

// Names the calling thread's task after the process that made the request, so
// that the handler sees who reads.
void nameSender() {
    pid_t pid = fuse_get_context()->pid;
    std::string name = "kernel";
    if (pid > 0) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        if (comm) std::getline(comm, name);
    }
    SetTaskName(FindTask(), name.c_str());
}

int err(const DosReply& r) {
    return -DosErrorToErrno(static_cast<LONG>(r.res2));
}

bool isDocument(const FileInfoLong& info) {
    return (info.fil_Flags & FILF_DOCUMENT) != 0;
}

// What a document shows as its size before its export size is known, with no
// blocks (so du counts nothing). Not 0: tar does not open a file of size 0.
// The open of a document exports it and makes the size true for the fstat
// that tar, rsync and cp make on the open file, and reads are never cut at the
// size shown (direct I/O).
constexpr off_t kUnknownDocumentSize = 4096;

void fillStat(const FileInfoLong& info, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    Bridge& b = bridge();
    bool dir = info.fil_DirEntryType > 0;
    st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = b.uid;
    st->st_gid = b.gid;
    bool unknown = info.fil_Size < 0;
    st->st_size = dir ? 0 : unknown ? kUnknownDocumentSize : static_cast<off_t>(info.fil_Size);
    st->st_blksize = 1024 * 1024;
    st->st_blocks = unknown ? 0 : (st->st_size + 511) / 512;
    st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec =
        static_cast<time_t>(UnixSecondsFromDateStamp(info.fil_Date));
}

// Where a Linux path leads in the handler: a lock on the folder that holds its
// last name (none for the root's entries) and that name exactly ("" for the
// root itself). The handler's names never hold '/', so the folder's path is
// sent whole when it fits one name packet, else locked name by name.
struct Target {
    std::unique_ptr<ScopedDosLock> folder;
    std::string name;
    BPTR dir() const { return folder ? folder->bptr() : 0; }
};

// 0, -EINVAL for a name that is not well-formed UTF-8, or the folder's error.
int targetOf(const std::string& linuxPath, Target& target) {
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
    int r = targetOf(linuxPath, target);
    if (r != 0) return r;
    lock = std::make_unique<ScopedDosLock>(
        *b.dos, b.dos->Lock(target.dir(), target.name.c_str(), SHARED_LOCK));
    return lock->ok() ? 0 : -DosErrorToErrno(static_cast<LONG>(lock->error()));
}

// Examines the object at a Linux path (the root included).
int examinePath(const std::string& linuxPath, FileInfoLong& info) {
    std::unique_ptr<ScopedDosLock> lock;
    int r = lockPath(linuxPath, lock);
    if (r != 0) return r;
    DosReply e = bridge().dos->ExamineLong(lock->bptr(), &info);
    return e.ok() ? 0 : err(e);
}

// What the last listing reported for a path, else a fresh examine.
int infoOf(const std::string& linuxPath, FileInfoLong& info) {
    auto known = bridge().seen.find(linuxPath);
    if (known != bridge().seen.end()) {
        info = known->second;
        return 0;
    }
    return examinePath(linuxPath, info);
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    conn->max_write = 1024 * 1024;
    conn->max_readahead = 1024 * 1024;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info*) {
    nameSender();
    auto pending = bridge().created.find(path);
    if (pending != bridge().created.end()) {
        FileInfoLong info;
        info.fil_DirEntryType = ST_FILE;
        info.fil_Size = pending->second->position;
        DateStampNow(&info.fil_Date);
        fillStat(info, st);
        return 0;
    }
    FileInfoLong info;
    int r = infoOf(path, info);
    if (r == 0) fillStat(info, st);
    return r;
}

// Every change made through the bridge forgets what the listings reported.
void changed() {
    bridge().seen.clear();
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    nameSender();
    Bridge& b = bridge();
    std::unique_ptr<ScopedDosLock> lock;
    int r = lockPath(path, lock);
    if (r != 0) return r;
    FileInfoLong info;
    DosReply e = b.dos->ExamineLong(lock->bptr(), &info);
    if (!e.ok()) return err(e);
    if (info.fil_DirEntryType <= 0) return -ENOTDIR;
    std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    while (b.dos->ExNextLong(lock->bptr(), &info).ok()) {
        struct stat st;
        fillStat(info, &st);
        std::string name = b.names->toLinux(info.fil_FileName);
        b.seen[prefix + name] = info;
        filler(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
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
    FileInfoLong info;
    if (b.dos->ExamineFHLong(file->fh, &info).ok() && info.fil_Size >= 0) {
        b.seen[path] = info;
        fuse_invalidate_path(fuse_get_context()->fuse, path);
    }
    return 0;
}

int openWith(const char* path, LONG action, fuse_file_info* fi) {
    nameSender();
    if (action != ACTION_FINDINPUT) changed();
    Bridge& b = bridge();
    Target target;
    int found = targetOf(path, target);
    if (found != 0) return found;
    FileInfoLong info;
    bool document = action == ACTION_FINDINPUT && infoOf(path, info) == 0 && isDocument(info);
    auto file = std::make_unique<OpenFile>();
    DosReply r = b.dos->Open(target.dir(), target.name.c_str(), action, &file->fh);
    if (!r.ok()) return err(r);
    file->writing = action != ACTION_FINDINPUT;
    if (document) {
        fi->direct_io = 1;
        int exported = exportOpened(path, file.get());
        if (exported != 0) {
            b.dos->Close(file->fh);
            return exported;
        }
    }
    if (action == ACTION_FINDOUTPUT) {
        file->path = path;
        b.created[path] = file.get();
    }
    fi->fh = reinterpret_cast<uint64_t>(file.release());
    return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
    int mode = fi->flags & O_ACCMODE;
    if (mode == O_RDONLY) return openWith(path, ACTION_FINDINPUT, fi);
    // An existing file is never overwritten or changed in place.
    return openWith(path, ACTION_FINDUPDATE, fi);
}

int opCreate(const char* path, mode_t, fuse_file_info* fi) {
    return openWith(path, ACTION_FINDOUTPUT, fi);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    nameSender();
    Bridge& b = bridge();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    if (file->writing || file->closed) return -EBADF;
    if (offset != file->position) {
        DosReply s = b.dos->Seek(file->fh, static_cast<LONG>(offset), OFFSET_BEGINNING);
        if (s.res1 == -1) return offset > 0 ? 0 : err(s); // seeking in an empty file
        file->position = offset;
    }
    size_t done = 0;
    while (done < size) {
        LONG want = static_cast<LONG>(size - done);
        DosReply r = b.dos->Read(file->fh, buffer + done, want);
        if (r.res1 < 0) return done > 0 ? static_cast<int>(done) : -EIO;
        if (r.res1 == 0) break;
        done += static_cast<size_t>(r.res1);
        file->position += r.res1;
    }
    return static_cast<int>(done);
}

int opWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    nameSender();
    Bridge& b = bridge();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    if (!file->writing || file->closed) return -EBADF;
    // New files are written from start to end; the content is uploaded at close.
    if (offset != file->position) return -ESPIPE;
    DosReply r = b.dos->Write(file->fh, data, static_cast<LONG>(size));
    if (r.res1 != static_cast<intptr_t>(size)) return r.res2 != 0 ? err(r) : -EIO;
    file->position += static_cast<int64_t>(size);
    return static_cast<int>(size);
}

int closeFile(OpenFile* file) {
    if (file->closed) return 0;
    if (file->writing) changed();
    file->closed = true;
    if (!file->path.empty()) bridge().created.erase(file->path);
    DosReply r = bridge().dos->Close(file->fh);
    file->fh = nullptr;
    return r.ok() ? 0 : err(r);
}

// The first flush ends a written file, so that close() reports a failed upload.
int opFlush(const char*, fuse_file_info* fi) {
    nameSender();
    auto* file = reinterpret_cast<OpenFile*>(fi->fh);
    return file->writing ? closeFile(file) : 0;
}

int opRelease(const char*, fuse_file_info* fi) {
    nameSender();
    std::unique_ptr<OpenFile> file(reinterpret_cast<OpenFile*>(fi->fh));
    closeFile(file.get());
    return 0;
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) {
        auto* file = reinterpret_cast<OpenFile*>(fi->fh);
        if (file->writing && !file->closed && size == file->position) return 0;
        return -EOPNOTSUPP;
    }
    FileInfoLong info;
    nameSender();
    int r = examinePath(path, info);
    if (r != 0) return r;
    return size == info.fil_Size ? 0 : -EOPNOTSUPP;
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
    FileInfoLong info;
    int r = examinePath(path, info);
    if (r != 0) return r;
    bool dir = info.fil_DirEntryType > 0;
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

int opRename(const char* from, const char* to, unsigned int flags) {
    nameSender();
    changed();
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    Bridge& b = bridge();
    Target a, c;
    int r = targetOf(from, a);
    if (r == 0) r = targetOf(to, c);
    if (r != 0) return r;
    DosReply d = b.dos->Rename(a.dir(), a.name.c_str(), c.dir(), c.name.c_str());
    return d.ok() ? 0 : err(d);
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

// The actions the handler ignores succeed here as well.
int opChmod(const char*, mode_t, fuse_file_info*) {
    return 0;
}
int opChown(const char*, uid_t, gid_t, fuse_file_info*) {
    return 0;
}
int opUtimens(const char*, const timespec[2], fuse_file_info*) {
    return 0;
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
               kTruncate[] = "truncate", kMkdir[] = "mkdir", kUnlink[] = "unlink",
               kRmdir[] = "rmdir", kRename[] = "rename", kStatfs[] = "statfs";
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
    ops.release = opRelease;
    ops.truncate = Logged<kTruncate, opTruncate>::call;
    ops.mkdir = Logged<kMkdir, opMkdir>::call;
    ops.unlink = Logged<kUnlink, opUnlink>::call;
    ops.rmdir = Logged<kRmdir, opRmdir>::call;
    ops.rename = Logged<kRename, opRename>::call;
    ops.statfs = Logged<kStatfs, opStatfs>::call;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.utimens = opUtimens;

    Bridge state{&device, &names, getuid(), getgid(), {}, {}};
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
    fuse_session* session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    if (options.onMounted) options.onMounted();
    int rc = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc < 0 ? 1 : 0;
}
