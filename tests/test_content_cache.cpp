// The content cache: which bytes it holds, what it keeps across mounts, what it
// evicts and when, and what it refuses.
#include "support/cache_writer.h"
#include "support/content_cache.h"
#include "support/direct_writes.h"
#include "support/range_set.h"
#include "support/spool_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
// One row of the merge table. The ranges go in in the order given, because two rows differ in
// nothing but that order. bytes is checked apart from text, so that an overlap counted twice would
// show.
struct RangeCase {
    const char* name;
    // Half-open pairs of start and end: {0, 10} is the ten bytes 0 to 9, so {10, 20} meets it
    // without sharing a byte.
    std::vector<std::pair<int64_t, int64_t>> added;
    const char* text; // what the set then holds
    int64_t bytes;
};

TEST(RangeSet, AddedRangesMergeWhereTheyMeetOrOverlap) {
    const RangeCase cases[] = {
        {"nothing", {}, "", 0},
        {"an empty or inverted range adds nothing", {{5, 5}, {9, 3}}, "", 0},
        {"apart", {{0, 10}, {20, 30}}, "0 10\n20 30\n", 20},
        {"touching merge", {{0, 10}, {10, 20}}, "0 20\n", 20},
        {"touching from the left", {{10, 20}, {0, 10}}, "0 20\n", 20},
        {"overlap", {{0, 15}, {10, 20}}, "0 20\n", 20},
        {"inside", {{0, 20}, {5, 6}}, "0 20\n", 20},
        {"bridging several", {{0, 2}, {4, 6}, {8, 10}, {1, 9}}, "0 10\n", 10},
        {"covering all", {{3, 4}, {6, 7}, {0, 100}}, "0 100\n", 100},
        {"ending where the next begins", {{10, 20}, {30, 40}, {5, 30}}, "5 40\n", 35},
    };
    for (const RangeCase& c : cases) {
        RangeSet set;
        // In the bridging row, 0-2, 4-6 and 8-10 lie apart until 1-9 arrives. It starts inside the
        // first, swallows the second and ends inside the third, so one range 0-10 of 10 bytes is
        // left. In the last row 5-30 overlaps 10-20 and only touches 30-40, and still joins both
        // into 5-40, 35 bytes.
        for (auto [start, end] : c.added) set.add(start, end);
        EXPECT_EQ(c.text, set.text()) << c.name;
        EXPECT_EQ(c.bytes, set.bytes()) << c.name;
    }
}

TEST(RangeSet, CoversOnlyWhatIsHeldWhole) {
    RangeSet set;
    set.add(10, 20);
    set.add(30, 40);
    // 15-35 starts and ends on held bytes but crosses the gap 20-30, so it is not enough that both
    // ends are held. 40-41 fails because the end 40 is exclusive, and 7-7 asks for no bytes and so
    // is covered where nothing is held.
    const struct {
        int64_t start, end;
        bool covered;
    } cases[] = {
        {10, 20, true},  {12, 13, true}, {30, 40, true},  {9, 11, false},  {19, 21, false},
        {15, 35, false}, {0, 5, false},  {40, 41, false}, {25, 26, false}, {7, 7, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.covered, set.covers(c.start, c.end)) << c.start << "-" << c.end;
}

// Reading is stricter than adding. add would merge 0-10 and 5-20, but text() gives merged ranges
// in rising order, so a list that overlaps or runs backwards did not come from it and is refused
// whole.
TEST(RangeSet, ReadsBackItsOwnTextAndNothingElse) {
    RangeSet set;
    set.add(0, 4096);
    set.add(1 << 20, (1 << 20) + 100);
    // The second argument is the size the ranges must lie within: 2 << 20 is 2097152, above the
    // last end of 1048676.
    std::optional<RangeSet> back = RangeSet::fromText(set.text(), 2 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(set.text(), back->text());
    // The limit for these rows is 100, so 0-101 is one byte too long. 0 10 without its newline is
    // refused because it could be the front of a longer number, such as 0 100, whose writing was
    // cut off.
    const struct {
        const char* name;
        const char* text;
    } refused[] = {
        {"past the size", "0 101\n"},      {"cut short", "0 10"},
        {"empty range", "5 5\n"},          {"inverted", "9 3\n"},
        {"out of order", "20 30\n0 10\n"}, {"overlapping", "0 10\n5 20\n"},
        {"not numbers", "a b\n"},          {"one number", "10\n"},
        {"negative", "-1 10\n"},           {"beyond 64 bits", "0 99999999999999999999999\n"},
    };
    for (const auto& c : refused) EXPECT_FALSE(RangeSet::fromText(c.text, 100)) << c.name;
}

// A cache folder of its own, with a clock the test moves.
struct CacheFolder : ::testing::Test {
    std::string folder;
    // Seconds, moved by hand, so that age and recency come out the same on a slow machine as on a
    // fast one.
    int64_t clock = 1000000;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/cirrusvol-cache-test-XXXXXX";
        folder = mkdtemp(pattern);
    }
    // Runs after the test body has returned, when the caches it held in local variables are closed
    // and no longer use the folder.
    void TearDown() override { fs::remove_all(folder); }
    // The default age of 3600 s is far above the few tens of seconds by which the eviction test
    // moves the clock, so there the cap alone decides what goes.
    ContentCacheSettings settings(int64_t cap, int64_t age = 3600) {
        ContentCacheSettings s;
        s.maxBytes = cap;
        s.maxAgeSeconds = age;
        // The lambda reads clock through this at each call, so a cache already open sees later
        // changes. In turn the cache must not outlive the fixture.
        s.now = [this] { return clock; };
        return s;
    }
    std::unique_ptr<ContentCache> open(int64_t cap, int64_t age = 3600) {
        auto cache = std::make_unique<ContentCache>();
        std::string error;
        // EXPECT rather than ASSERT, which works only in functions returning void. A failed open
        // is recorded and the cache is returned all the same.
        EXPECT_TRUE(cache->open(folder, settings(cap, age), error)) << error;
        return cache;
    }
    // Fills entry id (version v, size bytes) whole with byte fill, then lets it go.
    static void fill(ContentCache& cache, const std::string& id, int64_t size, char fill = 'x',
                     const std::string& v = "v1") {
        CacheEntry* e = cache.acquire(id, v, size);
        // A failed ASSERT returns from this helper alone; the test that called it runs on.
        ASSERT_NE(nullptr, e);
        std::string bytes(static_cast<size_t>(size), fill);
        e->store(0, bytes.data(), bytes.size());
        // Until this release the entry is open and cannot be evicted. The eviction tests rely on
        // filled entries being closed.
        cache.release(e);
    }
    static bool holds(ContentCache& cache, const std::string& id, int64_t size,
                      const std::string& v = "v1") {
        // Looking is itself a use: acquiring makes the entry the most recently used, and for an id
        // or version the cache lacks it yields a new, empty entry. So absence shows as an
        // incomplete entry, and a null from a refused request counts as not held too.
        CacheEntry* e = cache.acquire(id, v, size);
        bool whole = e != nullptr && e->complete();
        cache.release(e);
        return whole;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // The directory is listed in no particular order, so callers pick files by name or content
        // and not by position.
        for (const auto& f : fs::directory_iterator(folder + "/content"))
            out.push_back(f.path().filename().string());
        return out;
    }
};

TEST_F(CacheFolder, ReadsOnlyWhatWasStoredAndKeepsItAcrossMounts) {
    {
        // The inner block closes this cache before the folder is opened again. If it were still
        // open, the second open would fail because the folder is in use.
        auto cache = open(1 << 20);
        CacheEntry* e = cache->acquire("id1", "10:md5", 10);
        ASSERT_NE(nullptr, e);
        char got[10] = {};
        EXPECT_FALSE(e->read(0, got, 4)) << "nothing held yet";
        // Bytes 2 to 5 are held from here on. A read succeeds only when its whole span is held: 3
        // to 5 is, while 1 to 3 lacks byte 1 and 4 to 6 lacks byte 6.
        EXPECT_TRUE(e->store(2, "cdef", 4));
        EXPECT_TRUE(e->read(3, got, 3));
        EXPECT_EQ("def", std::string(got, 3));
        EXPECT_FALSE(e->read(1, got, 3)) << "byte 1 was never stored";
        EXPECT_FALSE(e->read(4, got, 3)) << "byte 6 was never stored";
        // Offset 6 leaves room for four of the eight bytes in a version of 10, so ghij is kept and
        // KLMN dropped. With cdef that makes 8 bytes held, and bytes 0 and 1 are still missing, so
        // the entry is not complete.
        EXPECT_TRUE(e->store(6, "ghijKLMN", 8)) << "bytes past the size are cut off";
        EXPECT_EQ(8, e->bytesHeld());
        EXPECT_FALSE(e->complete());
        cache->release(e);
    }
    auto again = open(1 << 20);
    CacheEntry* e = again->acquire("id1", "10:md5", 10);
    ASSERT_NE(nullptr, e);
    char got[8] = {};
    EXPECT_TRUE(e->read(2, got, 8));
    EXPECT_EQ("cdefghij", std::string(got, 8));
    EXPECT_EQ(8, again->bytesHeld());
    again->release(e);
    // The version is part of what identifies an entry, so changed content under the same id is not
    // answered with old bytes.
    CacheEntry* other = again->acquire("id1", "10:other", 10);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(0, other->bytesHeld()) << "another version holds nothing of this one";
    again->release(other);
}

TEST_F(CacheFolder, WhatAFormerMountLeftBrokenIsDropped) {
    {
        auto cache = open(1 << 20);
        fill(*cache, "good", 100);
        fill(*cache, "spoilt", 100);
        fill(*cache, "no-data", 100);
        fill(*cache, "before-a-reboot", 100);
    }
    // Entries lie on the disk as pairs, a .data file with the bytes and a .have file with the list
    // of ranges. The file names do not show the id, so it is read from the second line of the
    // .have file.
    for (const std::string& name : files()) {
        std::string path = folder + "/content/" + name;
        std::ifstream in(path);
        std::string head;
        std::getline(in, head);
        std::string second;
        std::getline(in, second);
        if (name.size() > 5 && name.substr(name.size() - 5) == ".have") {
            // The appended range ends at 200 in an entry of 100 bytes. The whole entry is then
            // given up, not just that range, although its bytes are all still there.
            if (second == "spoilt") std::ofstream(path, std::ios::app) << "90 200\n";
            // Dropping the five characters of .have and adding .data gives the partner file.
            if (second == "no-data") fs::remove(path.substr(0, path.size() - 5) + ".data");
            if (second == "before-a-reboot") {
                // Left to the page cache during another boot of the machine.
                std::ifstream whole(path);
                std::string text((std::istreambuf_iterator<char>(whole)), {});
                // The trailing space matters. The id before-a-reboot on the second line contains
                // boot as well, but there a newline follows it, so the search passes on to the
                // line that records the boot.
                size_t boot = text.find("boot ");
                ASSERT_NE(std::string::npos, boot) << "a close does not wait for the disk";
                // Replaces the line up to its newline, so the list stays well formed and differs
                // only in the boot it names.
                text.replace(boot, text.find('\n', boot) - boot, "boot 1");
                std::ofstream(path, std::ios::trunc) << text;
            }
        }
    }
    // Bytes with no .have list beside them: nothing says which of them are valid or whose they
    // are, so opening the cache must remove the file.
    std::ofstream(folder + "/content/stray.data") << "left behind";
    auto cache = open(1 << 20);
    EXPECT_TRUE(holds(*cache, "good", 100));
    EXPECT_FALSE(holds(*cache, "spoilt", 100)) << "a range past the size spoils the entry";
    EXPECT_FALSE(holds(*cache, "no-data", 100)) << "a list without its bytes";
    EXPECT_FALSE(holds(*cache, "before-a-reboot", 100)) << "bytes memory held before a reboot";
    EXPECT_FALSE(fs::exists(folder + "/content/stray.data"));
}

TEST_F(CacheFolder, EvictsTheLeastRecentlyUsedClosedEntriesAtTheCap) {
    auto cache = open(300);
    fill(*cache, "a", 100);
    clock += 10;
    fill(*cache, "b", 100);
    clock += 10;
    fill(*cache, "c", 100);
    clock += 10;
    EXPECT_TRUE(holds(*cache, "a", 100)) << "a is the newest used now";
    clock += 10;
    // Counted from the first fill, the last uses are b at 10, c at 20 and a at 30. Storing d at 40
    // would make 400 bytes against a cap of 300, so one entry must go, and b is the oldest.
    fill(*cache, "d", 100);
    EXPECT_EQ(300, cache->bytesHeld());
    // Looking for the missing b first does not disturb the checks after it: the empty entry this
    // creates holds no bytes and so pushes nothing out.
    EXPECT_FALSE(holds(*cache, "b", 100)) << "b was the least recently used";
    EXPECT_TRUE(holds(*cache, "c", 100));
    EXPECT_TRUE(holds(*cache, "a", 100));
}

TEST_F(CacheFolder, NeverEvictsAnOpenEntryAndStoresNoMoreWhenOnlyOpenOnesAreLeft) {
    auto cache = open(250);
    // The two sizes add up to 300, over the cap of 250, yet both entries are given out. The cap
    // applies to bytes held, not to sizes asked for.
    CacheEntry* open1 = cache->acquire("open1", "v1", 100);
    CacheEntry* open2 = cache->acquire("open2", "v1", 200);
    ASSERT_TRUE(open1 && open2);
    std::string bytes(200, 'o');
    EXPECT_TRUE(open1->store(0, bytes.data(), 100));
    fill(*cache, "closed", 100);
    // 100 bytes in open1 and 100 in closed leave 50 free, so these 100 fit only by evicting
    // closed; 200 are held afterwards.
    EXPECT_TRUE(open2->store(0, bytes.data(), 100)) << "the closed entry makes room";
    EXPECT_FALSE(holds(*cache, "closed", 100));
    // Another 100 would make 300, and no closed entry with bytes is left to evict. The refusal
    // takes away nothing already held, so the count stays at 200.
    EXPECT_FALSE(open2->store(100, bytes.data(), 100)) << "only open entries: no more stored";
    EXPECT_EQ(200, cache->bytesHeld());
    char got[100];
    EXPECT_TRUE(open1->read(0, got, 100)) << "an open entry keeps its bytes";
    cache->release(open1);
    // open1 is closed now and its 100 bytes can go, which leaves open2 with its full 200.
    EXPECT_TRUE(open2->store(100, bytes.data(), 100)) << "released, it may go";
    EXPECT_FALSE(holds(*cache, "open1", 100));
    cache->release(open2);
}

// A whole file made elsewhere (an export) is taken in when it fits, evicting
// closed entries for room; when it cannot fit even so, or its version is open,
// nothing is evicted and the file stays its maker's.
TEST_F(CacheFolder, AWholeFileIsTakenInWhenItFitsElseLeftToItsMaker) {
    // Each row starts with 200 of 300 bytes in use, 100 held by the open reader and 100 by closed.
    // A file of 100 fits as things are; 150 and 200 fit once closed is gone, the latter filling
    // the cap exactly. 201 would come to 301 even then, and closed must survive, so the sum has to
    // be done before anything is evicted.
    struct Case {
        const char* name;
        int64_t size;
        const char* version; // "open" is held open by a reader
        bool taken;
        bool closedStays; // the closed entry of 100 bytes
    } cases[] = {
        {"fits beside the others", 100, "v1", true, true},
        {"evicts closed entries to fit", 150, "v1", true, false},
        {"fits only with the closed ones gone", 200, "v1", true, false},
        {"more than open entries leave room for", 201, "v1", false, true},
        {"its version is open", 50, "open", false, true},
        {"empty", 0, "v1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Content kept from the row before would change the sums, so each row gets an empty
        // folder. The caches of that row were closed when its turn of the loop ended.
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto cache = open(300);
        CacheEntry* reading = cache->acquire("doc", "open", 200);
        ASSERT_NE(nullptr, reading);
        std::string held(100, 'o'); // half of it
        ASSERT_TRUE(reading->store(0, held.data(), held.size()));
        fill(*cache, "closed", 100);
        std::string error;
        std::unique_ptr<SpoolFile> file = SpoolFile::create(folder + "/exports", "export", error);
        ASSERT_TRUE(file) << error;
        std::string bytes(static_cast<size_t>(c.size), 'e');
        // A repeating alphabet instead of one letter, so that bytes landing at a wrong offset show
        // when compared.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(file->append(bytes.data(), bytes.size()));
        std::string path = file->path();
        // A non-null result is an open entry that the caller must release. After a null the file
        // still reads through its own object, which the else branch checks.
        CacheEntry* taken = cache->adoptWhole("doc", c.version, *file);
        EXPECT_EQ(c.taken, taken != nullptr);
        EXPECT_EQ(c.closedStays, holds(*cache, "closed", 100));
        EXPECT_EQ(!c.taken, fs::exists(path)) << "a file not taken stays where it was";
        if (taken != nullptr) {
            EXPECT_TRUE(taken->complete());
            std::string back(bytes.size(), '\0');
            EXPECT_TRUE(taken->read(0, back.data(), back.size()));
            EXPECT_EQ(bytes, back);
            EXPECT_LE(cache->bytesHeld(), 300);
            cache->release(taken);
        } else {
            std::string back(bytes.size(), '\0');
            EXPECT_EQ(c.size, file->readAt(0, back.data(), back.size()));
            EXPECT_EQ(bytes, back);
        }
        cache->release(reading);
        file.reset();
        // The cache has to go before the folder is opened again, since one cache at a time may use
        // it.
        cache.reset();
        auto again = open(300);
        // Gives an entry only if that version is held whole, and needs no size. In the row whose
        // version is open, the entry was left at 100 of 200 bytes, so null is right there too.
        // release is then called with null, which it has to accept.
        CacheEntry* whole = again->acquireWhole("doc", c.version);
        EXPECT_EQ(c.taken, whole != nullptr) << "kept across mounts when taken";
        again->release(whole);
    }
}

// Writes whose middle goes direct put every byte at its offset, whatever the
// alignment of offset, length and memory; reads through the buffered
// descriptor see them, and bytes around a write stay as they were.
TEST_F(CacheFolder, DirectWritesPutEveryByteAtItsPlace) {
    constexpr int64_t unit = DirectWrites::kAlignment;
    // The second row runs from unit - 100 to 3 * unit + 200: 100 bytes come before the first
    // boundary, then two whole units, then 200 bytes. Its memory shift equals its offset within a
    // unit, so memory and file reach a boundary at the same byte. With offset 0 and a shift of 1
    // they do not.
    struct Case {
        const char* name;
        int64_t offset;
        size_t length;
        size_t memoryShift; // from an aligned address
    } cases[] = {
        {"aligned whole units", 2 * unit, 3 * unit, 0},
        {"unaligned start and end", unit - 100, 2 * unit + 300, unit - 100},
        {"inside one unit", 10, 100, 10},
        {"within two units, no whole one", unit - 5, 10, unit - 5},
        {"memory aligned otherwise than the offset", 0, 4 * unit, 1},
        {"ends on a unit", 300, 2 * unit - 300, 300},
        {"starts on a unit, ends off it", unit, unit + 7, 0},
    };
    const std::string path = folder + "/direct.data";
    const size_t fileLength = static_cast<size_t>(8 * unit);
    // The two spare units are for reaching an aligned address and for the memory shift, which
    // stays below one unit in each row.
    std::vector<char> memory(fileLength + 2 * unit);
    // Memory that is aligned already moves on by a whole unit, which the spare room covers.
    char* aligned = memory.data() + (unit - reinterpret_cast<uintptr_t>(memory.data()) % unit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected(fileLength, '.');
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << expected; }
        // The colons are needed: inside the fixture a bare open would find the member that opens a
        // cache.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char* data = aligned + c.memoryShift;
        // 7 and 26 share no factor, so the letters go through the whole alphabet before they
        // repeat.
        for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
        {
            DirectWrites writes(path, fd);
            EXPECT_TRUE(writes.writeAt(c.offset, data, c.length));
        }
        expected.replace(static_cast<size_t>(c.offset), c.length, data, c.length);
        std::string back(fileLength, '\0');
        EXPECT_EQ(static_cast<ssize_t>(fileLength), pread(fd, back.data(), fileLength, 0));
        // Compared as a plain bool, so that a failure prints the first differing offset and not
        // two whole files.
        EXPECT_TRUE(back == expected)
            << "first difference at "
            << std::mismatch(back.begin(), back.end(), expected.begin()).first - back.begin();
        close(fd);
    }
}

// Stores return before their bytes are on the disk; a read of them right
// after, and a mount after the release, get every byte. More is stored than
// the writer takes at once, in pieces that are not aligned to the disk.
TEST_F(CacheFolder, StoredBytesReadBackAtOnceThoughWrittenBehind) {
    const size_t piece = (4u << 20) + 1000;
    const int pieces = static_cast<int>(3 * CacheWriter::kQueuedBytes / piece);
    const int64_t size = static_cast<int64_t>(piece) * pieces;
    // A letter for each run of 4099 bytes: a byte out of place shows.
    auto byteAt = [](int64_t at) { return static_cast<char>('a' + (at / 4099) % 26); };
    std::string bytes(piece, 0), got(piece, 0);
    {
        // A cap equal to the size leaves no slack: bytes counted twice would get a store refused.
        auto cache = open(size);
        CacheEntry* e = cache->acquire("big", "v1", size);
        ASSERT_NE(nullptr, e);
        for (int i = 0; i < pieces; ++i) {
            int64_t at = static_cast<int64_t>(piece) * i;
            for (size_t k = 0; k < piece;) {
                // A run ends at the next multiple of 4099 in the file or at the end of the piece,
                // whichever is nearer. The second piece starts at 4195304, which is 2027 bytes
                // into a run, so its first fill is 2072 bytes long.
                size_t run =
                    std::min<size_t>(piece - k, 4099 - (at + static_cast<int64_t>(k)) % 4099);
                std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(k), run,
                            byteAt(at + static_cast<int64_t>(k)));
                k += run;
            }
            ASSERT_TRUE(e->store(at, bytes.data(), piece));
            // The caller's memory is its own again at once.
            std::fill(bytes.begin(), bytes.end(), '!');
            // Read back in the same turn, when the piece may still be waiting to be written. Only
            // its two ends are compared here; the inside is sampled after the second mount.
            ASSERT_TRUE(e->read(at, got.data(), piece));
            ASSERT_EQ(byteAt(at), got.front());
            ASSERT_EQ(byteAt(at + static_cast<int64_t>(piece) - 1), got.back());
        }
        cache->release(e);
    }
    auto again = open(size);
    CacheEntry* e = again->acquire("big", "v1", size);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->complete());
    for (int i = 0; i < pieces; ++i) {
        int64_t at = static_cast<int64_t>(piece) * i;
        ASSERT_TRUE(e->read(at, got.data(), piece));
        // The step of 4093 is shorter than a run of 4099, so no full run is passed over.
        for (size_t k = 0; k < piece; k += 4093)
            ASSERT_EQ(byteAt(at + static_cast<int64_t>(k)), got[k]) << at + static_cast<int64_t>(k);
    }
    again->release(e);
}

// Bytes lent in pieces are written as they lie, each piece at its place after
// the ones before it, cut at the version's size; the entry then reads them
// back, and once written the writer holds no share of their memory. Memory
// aligned as the file (as the read-ahead lends it) and otherwise.
TEST_F(CacheFolder, LentBytesAreWrittenAsTheyLieAndLetGoOnceWritten) {
    constexpr int64_t unit = DirectWrites::kAlignment;
    // In the cut row the pieces total 4 * unit against a size of 2 * unit + 9, so the second gives
    // only unit + 9 of its bytes. In the last row the first piece ends exactly at the size and the
    // second adds nothing. Both stores still succeed.
    struct Case {
        const char* name;
        int64_t offset;
        std::vector<size_t> pieces;
        size_t memoryShift; // of the first piece, from an aligned address
        int64_t size;       // the version's size
    } cases[] = {
        {"one aligned piece", 0, {8 * unit}, 0, 8 * unit},
        {"pieces across units, aligned as the file",
         unit + 100,
         {3 * unit, 5, 2 * unit + 7},
         100,
         10 * unit},
        {"memory aligned otherwise than the file", 300, {2 * unit, unit}, 301, 4 * unit},
        {"the last piece past the size is cut", 0, {unit, 3 * unit}, 0, 2 * unit + 9},
        {"a piece wholly past the size is dropped", 10, {unit - 10, unit}, 10, unit},
    };
    // The rows share the folder, so each takes an id of its own and finds no bytes of an earlier
    // row.
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = open(1 << 20);
        CacheEntry* e = cache->acquire("lent" + std::to_string(id++), "v1", c.size);
        ASSERT_NE(nullptr, e);
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        auto memory = std::make_shared<std::vector<uint8_t>>(total + 2 * unit);
        uint8_t* first = memory->data() +
                         (unit - reinterpret_cast<uintptr_t>(memory->data()) % unit) +
                         c.memoryShift;
        for (size_t i = 0; i < total; ++i) first[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
        std::vector<LentBytes> pieces;
        size_t at = 0;
        for (size_t n : c.pieces) {
            // Each piece takes its own share of the one buffer, with a pointer into it, so the
            // buffer lives until the last piece is let go.
            pieces.push_back({memory, first + at, n});
            at += n;
        }
        // Moved, not copied: shares left in this local vector would be counted at the end and hide
        // whether the writer let go.
        ASSERT_TRUE(e->store(c.offset, std::move(pieces)));
        int64_t kept = std::min<int64_t>(static_cast<int64_t>(total), c.size - c.offset);
        EXPECT_EQ(kept, e->bytesHeld());
        std::vector<uint8_t> back(static_cast<size_t>(kept));
        // This read also matters for the count below: the bytes must be written by the time it
        // returns, or the writer could still hold its shares.
        ASSERT_TRUE(e->read(c.offset, back.data(), back.size()));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), first))
            << "first difference at "
            << std::mismatch(back.begin(), back.end(), first).first - back.begin();
        EXPECT_EQ(1, memory.use_count()) << "the writer let go of the memory once written";
        cache->release(e);
    }
}

// A write the disk refuses (here: past the process's file size limit) leaves
// nothing held: reads of the entry find nothing, stores are refused, and its
// release removes it; other entries go on. A large store learns it later (it
// is written behind), a small one at once (it is written in the store).
TEST_F(CacheFolder, AStoreTheDiskRefusesLeavesNothingHeld) {
    // The limit set below is 8192 bytes. The first row writes 0 to 40000 and the second 8000 to
    // 12000, so both cross it part of the way through.
    struct Case {
        const char* name;
        int64_t size, offset;
        size_t length;
        bool storeSucceeds;
    } cases[] = {
        {"written behind", 40000, 0, 40000, true},
        {"written at once", 12000, 8000, 4000, false},
    };
    // Ties the rows to the two paths: if the threshold moves past either length, the build fails
    // instead of both rows quietly testing one path.
    static_assert(4000 <= CacheEntry::kWrittenAtOnce && 40000 > CacheEntry::kWrittenAtOnce);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = open(1 << 20);
        fill(*cache, "before", 100, 'b');
        CacheEntry* e = cache->acquire("refused", "v1", c.size);
        ASSERT_NE(nullptr, e);
        std::string bytes(c.length, 'r');
        struct rlimit was {};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
        // By default this signal ends the process when a write passes the limit. With it ignored,
        // the write fails with an error that the cache can handle.
        auto formerSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = was;
        // Only the soft limit is lowered, because an unprivileged process may raise that one
        // again, up to the hard limit.
        small.rlim_cur = 8192;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        // The outcomes are only noted while the limit is in force and judged once it is lifted, so
        // that no failed check can return early and leave later tests under it.
        bool stored = e->store(c.offset, bytes.data(), bytes.size());
        char got[100];
        // These 100 bytes lie below 8192 in both rows, so the limit itself did not bar them. The
        // read must fail all the same, since a refusal voids the entry as a whole.
        bool readBack = e->read(c.offset, got, sizeof got);
        setrlimit(RLIMIT_FSIZE, &was);
        std::signal(SIGXFSZ, formerSignal);
        EXPECT_EQ(c.storeSucceeds, stored) << "when the store learns of the refusal";
        EXPECT_FALSE(readBack) << "bytes the disk refused are not read";
        // The limit is lifted by now, so it is the state of the entry that refuses this, not the
        // disk.
        EXPECT_FALSE(e->store(0, bytes.data(), 100)) << "nor is more taken";
        cache->release(e);
        EXPECT_EQ(100, cache->bytesHeld());
        EXPECT_FALSE(holds(*cache, "refused", c.size));
        EXPECT_TRUE(holds(*cache, "before", 100));
        for (const std::string& name : files())
            EXPECT_EQ(std::string::npos, name.find(".have.new"));
    }
}

TEST_F(CacheFolder, EntriesUnusedPastTheAgeLimitGo) {
    {
        auto cache = open(1 << 20, 100);
        fill(*cache, "old", 10);
        clock += 50;
        fill(*cache, "young", 10);
    }
    clock += 60; // old unused for 110 s, young for 60 s
    auto cache = open(1 << 20, 100);
    EXPECT_EQ(1u, cache->entries());
    EXPECT_TRUE(holds(*cache, "young", 10));
    // holds has just used young, so its age started again from zero; 101 s takes it one past the
    // limit of 100.
    clock += 101;
    fill(*cache, "new", 10); // a release looks at the ages too
    EXPECT_FALSE(holds(*cache, "young", 10));
}

TEST_F(CacheFolder, ANewVersionDropsTheOldOnesOpenOnesWhenReleased) {
    auto cache = open(1 << 20);
    fill(*cache, "f", 10, 'a', "v1");
    fill(*cache, "g", 10, 'g', "v1");
    CacheEntry* reading = cache->acquire("f", "v2", 10);
    ASSERT_NE(nullptr, reading);
    reading->store(0, "bbbbbbbbbb", 10);
    // No entry has version v3, so both versions of f are dropped: v1 is closed and goes at once,
    // v2 is open and goes when its reader releases it.
    cache->forget("f", "v3");
    EXPECT_FALSE(holds(*cache, "f", 10, "v1"));
    char got[10];
    EXPECT_TRUE(reading->read(0, got, 10)) << "its reader goes on with what it holds";
    CacheEntry* fresh = cache->acquire("f", "v2", 10);
    EXPECT_NE(reading, fresh) << "no one else finds the forgotten version";
    EXPECT_EQ(0, fresh->bytesHeld());
    cache->release(fresh);
    cache->release(reading);
    EXPECT_TRUE(holds(*cache, "g", 10)) << "other files stay";
    cache->forget("g");
    EXPECT_FALSE(holds(*cache, "g", 10)) << "a file deleted for good keeps nothing";
    // This includes the ten bytes of reading, whose release deleted them instead of keeping the
    // entry for later use.
    EXPECT_EQ(0, cache->bytesHeld());
}

TEST_F(CacheFolder, AVersionAskedForWithAnotherSizeLeavesItsOpenReaderWhole) {
    // One reader holds f at v1 (10 bytes, held whole) open; another asks for
    // the same version with another size. Each reader keeps its own entry: the
    // first reads its bytes to its release, the second starts empty, and the
    // count of bytes held follows what each holds.
    auto cache = open(1 << 20);
    // Both orders are tried because the entry replaced by the second request must go on its own
    // release, whether that comes before or after the other one.
    for (bool firstReleasedFirst : {true, false}) {
        SCOPED_TRACE(firstReleasedFirst ? "the first reader ends first" : "the second ends first");
        CacheEntry* first = cache->acquire("f", "v1", 10);
        ASSERT_NE(nullptr, first);
        ASSERT_TRUE(first->store(0, "0123456789", 10));
        CacheEntry* second = cache->acquire("f", "v1", 20);
        ASSERT_NE(nullptr, second);
        EXPECT_NE(first, second);
        EXPECT_EQ(20, second->size());
        EXPECT_EQ(0, second->bytesHeld());
        char got[10] = {};
        EXPECT_TRUE(first->read(0, got, 10));
        EXPECT_EQ("0123456789", std::string(got, 10));
        EXPECT_EQ(10, cache->bytesHeld());
        ASSERT_TRUE(second->store(0, "abcdefghijklmnopqrst", 20));
        EXPECT_EQ(30, cache->bytesHeld());
        EXPECT_TRUE(first->read(0, got, 10)) << "the first reader's bytes are its own still";
        EXPECT_EQ("0123456789", std::string(got, 10));
        cache->release(firstReleasedFirst ? first : second);
        cache->release(firstReleasedFirst ? second : first);
        EXPECT_EQ(20, cache->bytesHeld()) << "only the entry asked for last is kept";
        EXPECT_TRUE(holds(*cache, "f", 20));
        // Leaves nothing behind for the second turn, whose counts start from zero.
        cache->forget("f");
        EXPECT_EQ(0, cache->bytesHeld());
    }
    EXPECT_EQ(0u, cache->entries());
}

TEST_F(CacheFolder, NamesFromTheDriveNeverBecomePathsAndOneMountUsesTheFolder) {
    auto cache = open(1 << 20);
    fill(*cache, "../../escape", 4);
    // The .have file is made of lines, with the id on one of its own, so an id containing a
    // newline would break it and is refused.
    EXPECT_EQ(nullptr, cache->acquire("id\nwith a line", "v1", 4));
    EXPECT_EQ(nullptr, cache->acquire("id", "", 4));
    for (const std::string& name : files()) EXPECT_EQ(std::string::npos, name.find("escape"));
    EXPECT_FALSE(fs::exists(folder + "/escape.data"));
    ContentCache second;
    std::string error;
    // The first cache is still open here. The one that fails to open can still be asked and
    // answers acquire with null.
    EXPECT_FALSE(second.open(folder, settings(1 << 20), error));
    EXPECT_NE(std::string::npos, error.find("in use by another mount")) << error;
    EXPECT_EQ(nullptr, second.acquire("x", "v1", 4));
    ContentCache off;
    // The assignment inside the call empties error, which still holds the message of the failed
    // open, and passes the string itself on. The check after it then sees only what this open
    // wrote.
    EXPECT_FALSE(off.open(folder, settings(0), error = ""));
    EXPECT_EQ("", error) << "a cap of 0 turns the cache off quietly";
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(0700u, static_cast<unsigned>(fs::status(folder + "/content").permissions()) & 0777u);
}
} // namespace
