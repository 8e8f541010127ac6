#pragma once
// The content cache: what was read of stored files, kept in the cache folder so
// that it is read again at disk speed, across remounts, and while the drive
// cannot be reached.
//
// The cache folder is the one owner of a file's local bytes:
//   SPOOL FILES     at its top (spool_file.h): the whole content of files being
//                   written, until uploaded (or kept when the upload failed);
//   content/K.data  the bytes read of one version of one stored file, each at
//                   its own offset; sparse: only what was read takes room;
//   content/K.have  which bytes of K.data hold content: a header ("cirrusvol
//                   content 1", the file's id, its version, its size, and
//                   "synced", or "boot T" when the bytes were left to the page
//                   cache during the boot of the machine at T) and a "START
//                   END" line per range; written beside and renamed over. A
//                   close saves it unsynced (no wait for the disk), the end of
//                   the mount synced; an unsynced one from an earlier boot
//                   is dropped, so a .have never names bytes that are not there;
//   content/.lock   held (flock) by the one mount that uses content/; another
//                   mount on the same folder runs without the content cache;
//   uploads/        the write-back queue's journal (upload_journal.h): the
//                   content of files closed here and not yet uploaded, with a
//                   record of each, held by one mount (uploads/.lock).
//   exports/        exports of documents on their way (export_spool.h), one
//                   spool file each, written as the export arrives; a whole
//                   one moves into content/ (adoptWhole) when the cache takes
//                   it, else stays until its reader closes; a cut or failed one
//                   is removed at once. The start of a mount empties it.
// K is a hash of the id and the version, so no name from the drive becomes a
// path. A version is what contentVersion() names (size and checksum, or size
// and date): a new version on the drive is a new entry, and the old one goes
// when the volume learns of the new (forget) or ages out.
//
// Bounded: entries not open go, least recently used first, when the bytes held
// pass the cap, and when unused for longer than the age limit. Open entries
// are never evicted; when only open entries are left the cache stores no more
// until some close (reads then come from the drive as without a cache).
//
// Task process only (the transfers hand their bytes to the reads that take
// them, which store them here); the writes into the data files run on a
// thread of the cache's own (cache_writer.h).
#include "backend/content_source.h"
#include "base/lent_bytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ContentCacheSettings {
    int64_t maxBytes = 0;                  // 0: no content cache
    int64_t maxAgeSeconds = 7 * 24 * 3600; // unused this long: evicted
    std::function<int64_t()> now;          // wall-clock seconds (ages outlive a mount)
};

// The default cap for a cache folder: a tenth of the free space of its disk,
// at most 10 GiB.
int64_t DefaultCacheCap(const std::string& cacheFolder);

class CacheWriter;
class ContentCache;
class RangeSet;
class SpoolFile;

// One version of one stored file's content, as far as it was read.
class CacheEntry {
  public:
    ~CacheEntry();
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;

    // Copies the n bytes from offset into data when every one of them is held;
    // false otherwise (nothing is read from the drive here).
    bool read(int64_t offset, void* data, size_t n);
    // Keeps n bytes from offset; false when they are not kept (the cache is
    // full of open entries, or the disk refused this or an earlier store). The
    // bytes are copied and written later, off the caller's thread
    // (cache_writer.h); a read of them waits for that. A store of at most
    // kWrittenAtOnce bytes is written at once instead, through the page
    // cache: its hand-over and the wait for it at the release would cost more
    // than the write. A refused write makes the entry hold nothing for its
    // readers, and it goes at its last release. Bytes past the version's size
    // are never kept.
    bool store(int64_t offset, const void* data, size_t n);
    // The same for bytes lent in pieces that follow one another from offset:
    // they are written as they lie, with no copy (base/lent_bytes.h).
    bool store(int64_t offset, std::vector<LentBytes> pieces);
    static constexpr size_t kWrittenAtOnce = 16u << 10;
    // True when the whole content is held.
    bool complete() const;
    int64_t size() const { return size_; }
    int64_t bytesHeld() const;

  private:
    friend class ContentCache;
    struct State;
    enum class Admitted { No, HeldAlready, ToWrite };
    // Whether n bytes from offset (cut at the version's size) are to be
    // written: ToWrite with their room made under the cap, the data file
    // ready, and what the entry holds with them (have, growth more bytes).
    Admitted admit(int64_t offset, size_t& n, RangeSet& have, int64_t& growth);
    // Holds have from now on (written, or handed to the writer).
    void hold(RangeSet have, int64_t growth);
    // Writes a small store at once; false (the entry broken) when refused.
    bool writeAtOnce(int64_t offset, const void* data, size_t n);
    // The cache's writer, with the entry's writes through it, made at first use.
    CacheWriter& writer();
    explicit CacheEntry(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
    ContentCache* cache_ = nullptr;
    int64_t size_ = 0;
};

class ContentCache {
  public:
    ContentCache();
    // Saves what every entry holds.
    ~ContentCache();
    ContentCache(const ContentCache&) = delete;
    ContentCache& operator=(const ContentCache&) = delete;

    // Takes folder/content for this mount: drops entries that are cut short,
    // unreadable or too old, and evicts down to the cap. False (the cache stays
    // off) with the reason in error when the folder cannot be used or another
    // mount uses it; maxBytes 0 turns it off without an error.
    bool open(const std::string& cacheFolder, ContentCacheSettings settings, std::string& error);
    bool enabled() const;

    // The entry of id's content at version (size bytes), held open for a reader
    // until release; made empty when there is none. None when the cache is off
    // or the entry cannot be made.
    CacheEntry* acquire(const std::string& id, const std::string& version, int64_t size);
    // The entry of id's content at version when it is held whole, acquired as
    // acquire does; none otherwise. For content whose size is known only once
    // it has come (exports).
    CacheEntry* acquireWhole(const std::string& id, const std::string& version);
    // Takes file, the whole of id's content at version (an export that has
    // all come), as that version's entry: the file moves into content/, and
    // the entry is held open for a reader as acquire does. None, with file
    // left as it was, when the cache is off, when the content cannot fit under
    // the cap, or when an entry of that version is open.
    CacheEntry* adoptWhole(const std::string& id, const std::string& version, SpoolFile& file);
    // A reader is done with entry: what it holds is saved, its use noted, and
    // the cache evicts down to its cap.
    void release(CacheEntry* entry);
    // id's content moved on to keepVersion (empty: id is gone): the entries of
    // its other versions go, those still open as soon as they are released.
    void forget(const std::string& id, const std::string& keepVersion = "");

    // The bytes held, and the entries, open or not.
    int64_t bytesHeld() const;
    size_t entries() const;
    // The most it holds (maxBytes).
    int64_t cap() const;

  private:
    friend class CacheEntry;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An entry held open by one reader; releases it when it goes.
class CacheHold {
  public:
    CacheHold() = default;
    CacheHold(ContentCache* cache, CacheEntry* entry) : cache_(cache), entry_(entry) {}
    CacheHold(CacheHold&& other) noexcept : cache_(other.cache_), entry_(other.entry_) {
        other.entry_ = nullptr;
    }
    CacheHold& operator=(CacheHold&& other) noexcept {
        if (this != &other) {
            reset();
            cache_ = other.cache_;
            entry_ = other.entry_;
            other.entry_ = nullptr;
        }
        return *this;
    }
    ~CacheHold() { reset(); }
    void reset() {
        if (entry_ != nullptr) cache_->release(entry_);
        entry_ = nullptr;
    }
    CacheEntry* get() const { return entry_; }
    CacheEntry* operator->() const { return entry_; }
    explicit operator bool() const { return entry_ != nullptr; }

  private:
    ContentCache* cache_ = nullptr;
    CacheEntry* entry_ = nullptr;
};

// A whole entry read as a source (a document's export), held open as long as
// the source lives.
class CachedContent : public ContentSource {
  public:
    explicit CachedContent(CacheHold hold) : hold_(std::move(hold)) {}
    int64_t contentLength() const override { return hold_ ? hold_->size() : 0; }
    int64_t readAt(int64_t offset, void* data, size_t n) const override;

  private:
    CacheHold hold_;
};
