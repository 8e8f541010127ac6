#define FUSE_USE_VERSION 35
#include "fuse/fuse_bridge.h"

#include "base/log.h"
#include "fuse/errno_map.h"
#include "fuse/kernel_invalidation.h"
#include "fuse/poll_request_signal.h"
#include "handler/task_process.h"
#include "platform/bcpl_strings.h"
#include "platform/dos_time.h"
#include "platform/exec_tasks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <fuse.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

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
    DosDevice* dos = nullptr;
    const NameMapping* names = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
    // New files being written: the handler names them only once their remote
    // entry exists, so their attributes come from here meanwhile.
    std::map<std::string, OpenFile*> created;
    // What the last listings reported, by path. The entries stay true until
    // this bridge changes the volume or a poll brings changes made elsewhere;
    // either empties it and counts a new generation, so that a listing that
    // began before does not store what it read. Guarded by seenLock, which is
    // never held while a packet is in flight.
    std::mutex seenLock;
    std::unordered_map<std::string, FileInfoBlock> seen;
    uint64_t seenGeneration = 0;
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

void fillStat(const FileInfoBlock& fib, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    Bridge& b = bridge();
    bool dir = fib.fib_DirEntryType > 0;
    st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = b.uid;
    st->st_gid = b.gid;
    st->st_size = dir ? 0 : static_cast<uint32_t>(fib.fib_Size);
    st->st_blksize = 1024 * 1024;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec =
        static_cast<time_t>(UnixSecondsFromDateStamp(fib.fib_Date));
}

std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}
std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Examines the object at a DOS path. A name holding '/' cannot be addressed by
// a path: it is found by enumerating its folder instead.
int examinePath(const std::string& linuxPath, FileInfoBlock& fib) {
    Bridge& b = bridge();
    auto dosPath = DosPathFor(*b.names, linuxPath);
    if (!dosPath) return -ENOENT;
    std::string local = linuxPath == "/" ? "" : *b.names->toLocal(baseName(linuxPath));
    if (local.find('/') == std::string::npos) {
        DosReply lock = b.dos->Lock(0, dosPath->c_str(), SHARED_LOCK);
        if (!lock.ok()) return err(lock);
        DosReply r = b.dos->Examine(lock.res1, &fib);
        b.dos->UnLock(lock.res1);
        return r.ok() ? 0 : err(r);
    }
    auto parent = DosPathFor(*b.names, dirName(linuxPath));
    DosReply lock = b.dos->Lock(0, parent->c_str(), SHARED_LOCK);
    if (!lock.ok()) return err(lock);
    int result = -ENOENT;
    if (b.dos->Examine(lock.res1, &fib).ok()) {
        while (b.dos->ExNext(lock.res1, &fib).ok()) {
            if (BcplChars(fib.fib_FileName) == local) {
                result = 0;
                break;
            }
        }
    }
    b.dos->UnLock(lock.res1);
    return result;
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
        FileInfoBlock fib;
        fib.fib_DirEntryType = ST_FILE;
        fib.fib_Size = static_cast<LONG>(pending->second->position);
        DateStampNow(&fib.fib_Date);
        fillStat(fib, st);
        return 0;
    }
    {
        Bridge& b = bridge();
        std::lock_guard<std::mutex> guard(b.seenLock);
        auto known = b.seen.find(path);
        if (known != b.seen.end()) {
            fillStat(known->second, st);
            return 0;
        }
    }
    FileInfoBlock fib;
    int r = examinePath(path, fib);
    if (r == 0) fillStat(fib, st);
    return r;
}

void forgetSeen(Bridge& b) {
    std::lock_guard<std::mutex> guard(b.seenLock);
    b.seen.clear();
    b.seenGeneration++;
}

// Every change made through the bridge forgets what the listings reported.
void changed() {
    forgetSeen(bridge());
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    nameSender();
    Bridge& b = bridge();
    auto dosPath = DosPathFor(*b.names, path);
    if (!dosPath) return -ENOENT;
    DosReply lock = b.dos->Lock(0, dosPath->c_str(), SHARED_LOCK);
    if (!lock.ok()) return err(lock);
    FileInfoBlock fib;
    DosReply r = b.dos->Examine(lock.res1, &fib);
    if (!r.ok() || fib.fib_DirEntryType <= 0) {
        b.dos->UnLock(lock.res1);
        return r.ok() ? -ENOTDIR : err(r);
    }
    std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(b.seenLock);
        generation = b.seenGeneration;
    }
    filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    while (b.dos->ExNext(lock.res1, &fib).ok()) {
        struct stat st;
        fillStat(fib, &st);
        std::string local(BcplChars(fib.fib_FileName));
        // Every entry gets a name Linux can carry, so one name never fails a listing.
        std::string name = b.names->toLinux(local);
        {
            std::lock_guard<std::mutex> guard(b.seenLock);
            if (b.seenGeneration == generation) b.seen[prefix + name] = fib;
        }
        filler(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
    }
    b.dos->UnLock(lock.res1);
    return 0;
}

int openWith(const char* path, LONG action, fuse_file_info* fi) {
    nameSender();
    if (action != ACTION_FINDINPUT) changed();
    Bridge& b = bridge();
    auto dosPath = DosPathFor(*b.names, path);
    if (!dosPath) return action == ACTION_FINDINPUT ? -ENOENT : -EINVAL;
    auto file = std::make_unique<OpenFile>();
    DosReply r = b.dos->Open(0, dosPath->c_str(), action, &file->fh);
    if (!r.ok()) return err(r);
    file->writing = action != ACTION_FINDINPUT;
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
        // Not found: the content this file was opened on is no longer the drive's.
        if (r.res1 < 0)
            return done > 0                           ? static_cast<int>(done)
                   : r.res2 == ERROR_OBJECT_NOT_FOUND ? -ESTALE
                                                      : -EIO;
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
    FileInfoBlock fib;
    nameSender();
    int r = examinePath(path, fib);
    if (r != 0) return r;
    return size == fib.fib_Size ? 0 : -EOPNOTSUPP;
}

int opMkdir(const char* path, mode_t) {
    nameSender();
    changed();
    Bridge& b = bridge();
    auto dosPath = DosPathFor(*b.names, path);
    if (!dosPath) return -EINVAL;
    DosReply r = b.dos->CreateDir(0, dosPath->c_str());
    if (!r.ok()) return err(r);
    b.dos->UnLock(r.res1);
    return 0;
}

int removeObject(const char* path, bool wantDir) {
    nameSender();
    changed();
    Bridge& b = bridge();
    FileInfoBlock fib;
    int r = examinePath(path, fib);
    if (r != 0) return r;
    bool dir = fib.fib_DirEntryType > 0;
    if (dir != wantDir) return wantDir ? -ENOTDIR : -EISDIR;
    auto dosPath = DosPathFor(*b.names, path);
    DosReply d = b.dos->DeleteFile(0, dosPath->c_str());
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
    auto a = DosPathFor(*b.names, from), c = DosPathFor(*b.names, to);
    if (!a || !c) return -EINVAL;
    DosReply r = b.dos->Rename(0, a->c_str(), 0, c->c_str());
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

std::optional<std::string> DosPathFor(const NameMapping& names, const std::string& linuxPath) {
    std::string out;
    size_t i = 0;
    while (i < linuxPath.size()) {
        while (i < linuxPath.size() && linuxPath[i] == '/') i++;
        size_t end = linuxPath.find('/', i);
        if (end == std::string::npos) end = linuxPath.size();
        if (end > i) {
            auto local = names.toLocal(linuxPath.substr(i, end - i));
            if (!local || local->find(':') != std::string::npos) return std::nullopt;
            if (!out.empty()) out += '/';
            out += *local;
        }
        i = end;
    }
    return out;
}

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

    Bridge state;
    state.dos = &device;
    state.names = &names;
    state.uid = getuid();
    state.gid = getgid();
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
        rc = fuse_loop(fs);
        SetChangeSink(nullptr);
    }
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc < 0 ? 1 : 0;
}
