#include "support/content_cache.h"

#include "base/log.h"
#include "base/transfer_all.h"
#include "support/cache_writer.h"
#include "support/direct_writes.h"
#include "support/private_folder.h"
#include "support/range_set.h"
#include "support/spool_file.h"
#include "support/text_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char* kHeader = "cirrusvol content 1";
constexpr int64_t kLargestDefaultCap = int64_t{10} << 30;

// A file descriptor, closed when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The hex of the SHA-256 of text, cut to 32 digits: a name no drive text can
// turn into a path.
std::string keyOf(const std::string& id, const std::string& version) {
    // The line break keeps the two parts apart, so ab with c and a with bc give different input to
    // the hash; fitsOnALine bars line breaks from both.
    return Sha256Hex(id + '\n' + version).substr(0, 32);
}

// Ids and versions are kept on a line of their own: one that a line cannot
// hold is not cached.
bool fitsOnALine(const std::string& text) {
    if (text.empty() || text.size() > 512) return false;
    // The cast matters: where char is signed, UTF-8 bytes above 0x7F would be negative and count
    // as control characters.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool readWhole(const std::string& path, std::string& out) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return f.fd >= 0 && ReadToEnd(f.fd, out, size_t{64} << 20);
}

// The next line of text from at; false at the end.
bool nextLine(const std::string& text, size_t& at, std::string& line) {
    size_t eol = text.find('\n', at);
    // A last line without its line break counts as missing, so load rejects a header that was cut
    // short.
    if (eol == std::string::npos) return false;
    line = text.substr(at, eol - at);
    at = eol + 1;
    return true;
}
} // namespace

// When the machine started, as the kernel tells it ("" when it does not):
// what memory held before then is gone.
// Read once: it holds for as long as this program runs.
static std::string bootTime() {
    static const std::string boot = [] {
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line))
            if (line.rfind("btime ", 0) == 0) return line.substr(6);
        return std::string();
    }();
    return boot;
}

// With 50 GiB free the result is 5 GiB, with 200 GiB it is the 10 GiB limit. A relative path of
// which no part exists gives 0, which open takes as no cache.
int64_t DefaultCacheCap(const std::string& cacheFolder) {
    struct statvfs fs {};
    std::string probe = cacheFolder;
    // The folder may not exist yet: its nearest existing parent is on the same disk.
    while (statvfs(probe.c_str(), &fs) != 0) {
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || probe.empty()) return 0;
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    auto freeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    return std::min(freeBytes / 10, kLargestDefaultCap);
}

struct CacheEntry::State {
    std::string id, version, key;
    Fd data; // made by the first store of a new entry (none before)
    // Into data, made by the first store; its writes run on the cache's
    // writer, counted on lane, and have names their bytes from the store on.
    std::shared_ptr<DirectWrites> writes;
    std::shared_ptr<WriteLane> lane = std::make_shared<WriteLane>();
    RangeSet have;
    int opens = 0;
    int64_t lastUse = 0;
    bool dirty = false;   // holds bytes its .have does not name yet
    bool dropped = false; // forgotten while open: goes at its last release
    bool broken = false;  // a write was refused: nothing it holds is trusted
};

struct ContentCache::Impl {
    std::string folder; // .../content
    ContentCacheSettings settings;
    Fd lock;
    bool on = false;
    int64_t held = 0;
    std::map<std::string, std::unique_ptr<CacheEntry>> byKey;
    // Made by the first store; goes before the entries, whose files its
    // writes use, after finishing them.
    std::unique_ptr<CacheWriter> writer;
    // The second (on now()) of the last look for aged entries: within it none
    // can age (a use only makes an entry younger), so that looks that need no
    // room cost nothing more that second.
    int64_t agedLookedAt = -1;

    std::string path(const std::string& key, const char* suffix) const {
        return folder + "/" + key + suffix;
    }
    int64_t now() const {
        return settings.now ? settings.now() : static_cast<int64_t>(time(nullptr));
    }
    void removeFiles(const std::string& key) const {
        unlink(path(key, ".have").c_str());
        unlink(path(key, ".data").c_str());
    }
    // Waits for entry's writes under way; false when one was refused.
    bool settle(CacheEntry& entry) {
        if (writer && !writer->settle(*entry.s_->lane)) entry.s_->broken = true;
        return !entry.s_->broken;
    }
    bool save(CacheEntry& entry, bool sync);
    bool makeData(CacheEntry::State& s) const;
    void drop(const std::string& key);
    // Takes the open entry of key out of the way of a new entry of that key:
    // its files go now, its record at its last release.
    void retire(const std::string& key);
    void evict(int64_t room);
    void scan();
    std::unique_ptr<CacheEntry> load(const std::string& key);
};

CacheEntry::CacheEntry(std::unique_ptr<State> state) : s_(std::move(state)) {}
CacheEntry::~CacheEntry() = default;

bool CacheEntry::read(int64_t offset, void* data, size_t n) {
    if (offset < 0 || !s_->have.covers(offset, offset + static_cast<int64_t>(n))) return false;
    if (!cache_->impl_->settle(*this)) return false;
    if (!ReadAllAt(s_->data.fd, offset, data, n)) return false;
    s_->lastUse = cache_->impl_->now();
    return true;
}

CacheEntry::Admitted CacheEntry::admit(int64_t offset, size_t& n, RangeSet& have, int64_t& growth) {
    if (offset < 0 || offset >= size_ || n == 0 || s_->dropped || s_->broken) return Admitted::No;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
    int64_t before = s_->have.bytes();
    have = s_->have;
    have.add(offset, offset + static_cast<int64_t>(n));
    growth = have.bytes() - before;
    if (growth == 0) return Admitted::HeldAlready;
    ContentCache::Impl& cache = *cache_->impl_;
    if (cache.held + growth > cache.settings.maxBytes) cache.evict(growth);
    if (cache.held + growth > cache.settings.maxBytes) return Admitted::No;
    if (s_->data.fd < 0 && !cache.makeData(*s_)) return Admitted::No;
    return Admitted::ToWrite;
}

void CacheEntry::hold(RangeSet have, int64_t growth) {
    s_->have = std::move(have);
    s_->dirty = true;
    cache_->impl_->held += growth;
}

bool CacheEntry::writeAtOnce(int64_t offset, const void* data, size_t n) {
    // Beside writes of the entry still under way: those hold other bytes, or
    // the same bytes of the same version.
    if (WriteAllAt(s_->data.fd, offset, static_cast<const char*>(data), n)) return true;
    s_->broken = true;
    return false;
}

CacheWriter& CacheEntry::writer() {
    ContentCache::Impl& cache = *cache_->impl_;
    if (!s_->writes)
        s_->writes = std::make_shared<DirectWrites>(cache.path(s_->key, ".data"), s_->data.fd);
    if (!cache.writer) cache.writer = std::make_unique<CacheWriter>();
    return *cache.writer;
}

bool CacheEntry::store(int64_t offset, const void* data, size_t n) {
    RangeSet have;
    int64_t growth = 0;
    Admitted admitted = admit(offset, n, have, growth);
    if (admitted != Admitted::ToWrite) return admitted == Admitted::HeldAlready;
    if (n <= kWrittenAtOnce) {
        if (!writeAtOnce(offset, data, n)) return false;
    } else {
        writer().submit(s_->lane, s_->writes, offset, data, n);
    }
    hold(std::move(have), growth);
    return true;
}

bool CacheEntry::store(int64_t offset, std::vector<LentBytes> pieces) {
    size_t n = 0;
    for (const LentBytes& piece : pieces) n += piece.n;
    RangeSet have;
    int64_t growth = 0;
    Admitted admitted = admit(offset, n, have, growth);
    if (admitted != Admitted::ToWrite) return admitted == Admitted::HeldAlready;
    bool atOnce = n <= kWrittenAtOnce;
    for (LentBytes& piece : pieces) {
        if (n == 0) break;
        piece.n = std::min(piece.n, n);
        n -= piece.n;
        int64_t at = offset;
        offset += static_cast<int64_t>(piece.n);
        if (!atOnce)
            writer().submit(s_->lane, s_->writes, at, std::move(piece));
        else if (!writeAtOnce(at, piece.data, piece.n))
            return false;
    }
    hold(std::move(have), growth);
    return true;
}

bool CacheEntry::complete() const {
    return s_->have.covers(0, size_);
}
int64_t CacheEntry::bytesHeld() const {
    return s_->have.bytes();
}

// A new entry's data file, empty; a list of an entry of that key that went
// before goes with it, so that it never names the new file's bytes.
bool ContentCache::Impl::makeData(CacheEntry::State& s) const {
    s.data = Fd(::open(path(s.key, ".data").c_str(),
                       O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (s.data.fd < 0) return false;
    unlink(path(s.key, ".have").c_str());
    return true;
}

bool ContentCache::Impl::save(CacheEntry& entry, bool sync) {
    CacheEntry::State& s = *entry.s_;
    if (!settle(entry)) return false;
    if (!s.dirty || s.dropped) return true;
    // With sync the bytes reach the disk before the list that names them.
    // Without, the list says since which boot of the machine its bytes wait in
    // memory: they count only until the machine starts again.
    if (sync && fdatasync(s.data.fd) != 0) return false;
    std::string text = std::string(kHeader) + "\n" + s.id + "\n" + s.version + "\n" +
                       std::to_string(entry.size_) + "\n" +
                       (sync ? std::string("synced") : "boot " + bootTime()) + "\n" + s.have.text();
    std::string temporary = path(s.key, ".have.new");
    Fd f(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0 || !WriteAll(f.fd, text) || (sync && fsync(f.fd) != 0) ||
        rename(temporary.c_str(), path(s.key, ".have").c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    s.dirty = false;
    return true;
}

void ContentCache::Impl::drop(const std::string& key) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return;
    settle(*it->second);
    held -= it->second->s_->have.bytes();
    removeFiles(key);
    byKey.erase(it);
}

void ContentCache::Impl::retire(const std::string& key) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return;
    it->second->s_->dropped = true;
    removeFiles(key);
    std::unique_ptr<CacheEntry> open = std::move(it->second);
    byKey.erase(it);
    byKey.emplace("~" + key + "~" + std::to_string(reinterpret_cast<uintptr_t>(open.get())),
                  std::move(open));
}

// Evicts the entries not open that are unused past the age limit, then more,
// least recently used first, until room more bytes fit under the cap (or none
// is left to evict).
void ContentCache::Impl::evict(int64_t room) {
    int64_t at = now();
    if (held + room <= settings.maxBytes && at == agedLookedAt) return;
    agedLookedAt = at;
    int64_t oldest = at - settings.maxAgeSeconds;
    std::vector<std::pair<int64_t, std::string>> closed;
    for (const auto& [key, entry] : byKey)
        if (entry->s_->opens == 0) closed.emplace_back(entry->s_->lastUse, key);
    std::sort(closed.begin(), closed.end());
    for (const auto& [lastUse, key] : closed) {
        if (lastUse >= oldest && held + room <= settings.maxBytes) break;
        drop(key);
    }
}

std::unique_ptr<CacheEntry> ContentCache::Impl::load(const std::string& key) {
    std::string text;
    if (!readWhole(path(key, ".have"), text)) return nullptr;
    size_t at = 0;
    std::string header, id, version, sizeLine;
    std::string kept;
    if (!nextLine(text, at, header) || header != kHeader || !nextLine(text, at, id) ||
        !nextLine(text, at, version) || !nextLine(text, at, sizeLine) ||
        !nextLine(text, at, kept) || (kept != "synced" && kept != "boot " + bootTime()))
        return nullptr;
    char* end = nullptr;
    errno = 0;
    long long size = std::strtoll(sizeLine.c_str(), &end, 10);
    if (errno != 0 || end == sizeLine.c_str() || *end != 0 || size < 0) return nullptr;
    std::optional<RangeSet> have = RangeSet::fromText(text.substr(at), size);
    // The key is computed again from the lines read, so a list found under another name, or with a
    // changed id or version, is refused.
    if (!have || keyOf(id, version) != key) return nullptr;
    Fd data(::open(path(key, ".data").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (data.fd < 0 || fstat(data.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto state = std::make_unique<CacheEntry::State>();
    state->id = id;
    state->version = version;
    state->key = key;
    state->data = std::move(data);
    state->have = std::move(*have);
    // The modification time of .have carries lastUse from mount to mount, as release sets it. If
    // it cannot be read, 0 puts the entry first in line for eviction.
    struct stat haveStat {};
    state->lastUse = stat(path(key, ".have").c_str(), &haveStat) == 0
                         ? static_cast<int64_t>(haveStat.st_mtime)
                         : 0;
    // cache_ stays null here; open sets it after the scan, before a reader can get the entry.
    std::unique_ptr<CacheEntry> entry(new CacheEntry(std::move(state)));
    entry->size_ = size;
    return entry;
}

// Takes the entries a former mount left: those whose .have reads are kept, the
// rest (and stray files) go.
void ContentCache::Impl::scan() {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) names.emplace_back(d->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        // Deleting .lock would let another mount create and lock a new file of that name while
        // this one holds the old.
        if (name == "." || name == ".." || name == ".lock") continue;
        size_t dot = name.find('.');
        std::string key = name.substr(0, dot);
        std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
        if (suffix == ".have" && byKey.count(key) == 0) {
            std::unique_ptr<CacheEntry> entry = load(key);
            if (entry) {
                held += entry->s_->have.bytes();
                byKey.emplace(key, std::move(entry));
                continue;
            }
        }
        if (suffix == ".data" && access(path(key, ".have").c_str(), F_OK) == 0) continue;
        if (byKey.count(key) == 0 || suffix != ".data") unlink((folder + "/" + name).c_str());
    }
    for (auto it = byKey.begin(); it != byKey.end();) {
        // An entry whose data went (or never came) goes too.
        if (access(path(it->first, ".data").c_str(), F_OK) != 0) {
            held -= it->second->s_->have.bytes();
            removeFiles(it->first);
            it = byKey.erase(it);
        } else {
            ++it;
        }
    }
}

ContentCache::ContentCache() : impl_(std::make_unique<Impl>()) {}

ContentCache::~ContentCache() {
    for (auto& [key, entry] : impl_->byKey) impl_->save(*entry, true);
}

bool ContentCache::open(const std::string& cacheFolder, ContentCacheSettings settings,
                        std::string& error) {
    Impl& c = *impl_;
    c.settings = std::move(settings);
    if (c.settings.maxBytes <= 0) return false;
    c.folder = cacheFolder + "/content";
    if (!EnsurePrivateFolder(cacheFolder, "the cache folder", error) ||
        !EnsurePrivateFolder(c.folder, "the content cache folder", error))
        return false;
    Fd lock(::open((c.folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) {
        error = "cannot use " + c.folder + ": " + std::strerror(errno);
        return false;
    }
    // The lock belongs to the open descriptor and ends when that is closed, also when the process
    // dies, so a leftover .lock file blocks no later mount. It must be held before scan, which
    // deletes files.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        error = c.folder + " is in use by another mount: this one runs without a content cache";
        return false;
    }
    c.lock = std::move(lock);
    c.scan();
    for (auto& [key, entry] : c.byKey) entry->cache_ = this;
    c.evict(0);
    c.on = true;
    return true;
}

bool ContentCache::enabled() const {
    return impl_->on;
}

CacheEntry* ContentCache::acquire(const std::string& id, const std::string& version, int64_t size) {
    Impl& c = *impl_;
    if (!c.on || size <= 0 || !fitsOnALine(id) || !fitsOnALine(version)) return nullptr;
    std::string key = keyOf(id, version);
    auto it = c.byKey.find(key);
    if (it != c.byKey.end() && it->second->size_ != size) {
        // The same version with another size: not trusted. Readers that hold
        // it open go on with what it holds; no one else finds it.
        if (it->second->s_->opens > 0)
            c.retire(key);
        else
            c.drop(key);
        it = c.byKey.end();
    }
    if (it == c.byKey.end()) {
        // Its files are made by its first store: a reader that keeps nothing
        // costs the disk nothing.
        auto state = std::make_unique<CacheEntry::State>();
        state->id = id;
        state->version = version;
        state->key = key;
        std::unique_ptr<CacheEntry> entry(new CacheEntry(std::move(state)));
        entry->size_ = size;
        entry->cache_ = this;
        it = c.byKey.emplace(key, std::move(entry)).first;
    }
    CacheEntry& entry = *it->second;
    entry.s_->opens++;
    entry.s_->lastUse = c.now();
    return &entry;
}

CacheEntry* ContentCache::acquireWhole(const std::string& id, const std::string& version) {
    Impl& c = *impl_;
    if (!c.on || !fitsOnALine(id) || !fitsOnALine(version)) return nullptr;
    auto it = c.byKey.find(keyOf(id, version));
    if (it == c.byKey.end() || !it->second->complete()) return nullptr;
    // Passing the stored size makes acquire return this same entry instead of dropping it for a
    // mismatch.
    return acquire(id, version, it->second->size_);
}

CacheEntry* ContentCache::adoptWhole(const std::string& id, const std::string& version,
                                     SpoolFile& file) {
    Impl& c = *impl_;
    int64_t size = file.contentLength();
    if (!c.on || size <= 0 || !fitsOnALine(id) || !fitsOnALine(version)) return nullptr;
    std::string key = keyOf(id, version);
    auto it = c.byKey.find(key);
    if (it != c.byKey.end()) {
        if (it->second->s_->opens > 0) return nullptr;
        c.drop(key);
    }
    // Content that could not fit even with every closed entry gone evicts none.
    int64_t openBytes = 0;
    for (const auto& [k, e] : c.byKey)
        if (e->s_->opens > 0) openBytes += e->s_->have.bytes();
    if (size > c.settings.maxBytes - openBytes) return nullptr;
    c.evict(size);
    if (c.held + size > c.settings.maxBytes) return nullptr;
    unlink(c.path(key, ".have").c_str());
    if (!file.moveTo(c.path(key, ".data"))) return nullptr;
    file.keep(); // the cache's from now on
    Fd data(::open(c.path(key, ".data").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (data.fd < 0) {
        unlink(c.path(key, ".data").c_str());
        return nullptr;
    }
    auto state = std::make_unique<CacheEntry::State>();
    state->id = id;
    state->version = version;
    state->key = key;
    state->data = std::move(data);
    state->have.add(0, size);
    state->dirty = true;
    std::unique_ptr<CacheEntry> entry(new CacheEntry(std::move(state)));
    entry->size_ = size;
    entry->cache_ = this;
    CacheEntry& adopted = *c.byKey.emplace(key, std::move(entry)).first->second;
    c.held += size;
    adopted.s_->opens = 1;
    adopted.s_->lastUse = c.now();
    c.save(adopted, false); // listed at once: a mount that ends now keeps it
    return &adopted;
}

int64_t CachedContent::readAt(int64_t offset, void* data, size_t n) const {
    if (!hold_ || offset < 0) return -1;
    if (offset >= hold_->size()) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), hold_->size() - offset));
    return hold_->read(offset, data, n) ? static_cast<int64_t>(n) : -1;
}

void ContentCache::release(CacheEntry* entry) {
    Impl& c = *impl_;
    if (entry == nullptr) return;
    CacheEntry::State& s = *entry->s_;
    if (s.opens > 0) s.opens--;
    if (s.opens > 0) return;
    if (!c.settle(*entry) && !s.dropped) {
        // A full disk: the bytes are simply not kept.
        LogWarning("the content cache could not keep what it read of %s: the disk refused it",
                   s.key.c_str());
        c.removeFiles(s.key);
        s.dropped = true;
    }
    if (s.dropped) {
        // Its files went when it was forgotten; only the record is left.
        c.held -= s.have.bytes();
        for (auto it = c.byKey.begin(); it != c.byKey.end(); ++it)
            if (it->second.get() == entry) {
                c.byKey.erase(it);
                break;
            }
        return;
    }
    s.lastUse = c.now();
    if (!c.save(*entry, false))
        LogWarning("the content cache could not save what it holds of %s: %s", s.key.c_str(),
                   std::strerror(errno));
    // The list's date is the entry's last use, kept across mounts (an entry
    // that never kept a byte has no list).
    if (s.data.fd >= 0) {
        struct timespec times[2] = {{s.lastUse, 0}, {s.lastUse, 0}};
        utimensat(AT_FDCWD, c.path(s.key, ".have").c_str(), times, 0);
    }
    c.evict(0);
}

void ContentCache::forget(const std::string& id, const std::string& keepVersion) {
    Impl& c = *impl_;
    std::vector<std::string> gone;
    for (auto& [key, entry] : c.byKey) {
        CacheEntry::State& s = *entry->s_;
        if (s.id != id || (!keepVersion.empty() && s.version == keepVersion) || s.dropped) continue;
        // Its readers, if any, go on with what they hold; no one else finds it.
        gone.push_back(key);
    }
    for (const std::string& key : gone) {
        auto it = c.byKey.find(key);
        if (it == c.byKey.end()) continue;
        if (it->second->s_->opens > 0)
            c.retire(key);
        else
            c.drop(key);
    }
}

int64_t ContentCache::bytesHeld() const {
    return impl_->held;
}
int64_t ContentCache::cap() const {
    return impl_->settings.maxBytes;
}
size_t ContentCache::entries() const {
    return impl_->byKey.size();
}
