// The bridge's reads of an open file in chunks: which calls the handler's
// handle sees for the kernel's reads, and the bytes those reads get.
#include "fuse/chunked_reads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {
// The chunk length given to shape(). In the calls below a length of 1000 is a chunk, and other
// lengths are reads passed on as asked.
constexpr size_t kChunk = 1000;

// A handle over content held here, which notes each call: "move N", "read N"
// (its length), "begin N" and "end". A read begun is made at its end. The
// read begun at failAt (its position) fails with EIO.
struct NotedHandle : ChunkedReads::Handle {
    std::string content;
    int64_t position = 0;
    int64_t failAt = -1;
    std::vector<std::string> calls;
    uint8_t* begunInto = nullptr;
    size_t begunLength = 0;

    bool moveTo(int64_t offset) override {
        calls.push_back("move " + std::to_string(offset));
        // A move to the very end is allowed and leaves nothing to take; one past it is refused and
        // the position stays.
        if (offset > static_cast<int64_t>(content.size())) return false;
        position = offset;
        return true;
    }
    // Shared by read and endRead and notes nothing itself, so a read begun shows up only as
    // "begin" and "end".
    int take(uint8_t* buffer, size_t n) {
        // Cannot wrap below zero: moveTo refuses offsets past the end, and k never exceeds what is
        // left.
        size_t left = content.size() - static_cast<size_t>(position);
        size_t k = std::min(n, left);
        content.copy(reinterpret_cast<char*>(buffer), k, static_cast<size_t>(position));
        position += static_cast<int64_t>(k);
        return static_cast<int>(k);
    }
    int read(uint8_t* buffer, size_t n) override {
        calls.push_back("read " + std::to_string(n));
        return take(buffer, n);
    }
    // Copies nothing yet. The buffer must stay valid until endRead fills it, and its bytes mean
    // nothing before then.
    void beginRead(uint8_t* buffer, size_t n) override {
        calls.push_back("begin " + std::to_string(n));
        begunInto = buffer;
        begunLength = n;
    }
    bool endRead(int& got) override {
        calls.push_back("end");
        // A failure leaves the position alone, so the retry needs no "move". read() does not look
        // at failAt, so the same bytes asked for that way arrive.
        got = position == failAt ? -EIO : take(begunInto, begunLength);
        return true;
    }
};

std::string content(size_t n) {
    std::string s(n, 0);
    // The i / 251 term shifts the 26-letter pattern, so bytes from a wrong chunk differ: byte 0 is
    // 'a' and byte 1000 is 'j' (7003 % 26 = 9).
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

struct Read {
    int64_t offset;
    size_t size;
    int expected; // the count, or a negative errno
};

struct Case {
    const char* name;
    size_t size;     // of the content
    bool readsAhead; // false: open for writing
    int64_t failAt;  // where a read ahead fails (-1: none)
    std::vector<Read> reads;
    std::vector<std::string> calls;
};

// In the first case the 3500 bytes come as one read and three begun ones, the last giving 500. The
// two closing "read 1000" calls get 0 bytes, one for the short read at 3200 and one for the read
// at 3500.
TEST(BridgeReads, TheHandleSeesOneReadAheadUnderWayAllAlongAReadInSequence) {
    const Case cases[] = {
        {"in sequence: the first chunk read at once, every later one read ahead; at the end "
         "the handle says so",
         3500,
         true,
         -1,
         {{0, 400, 400},
          {400, 400, 400},
          {800, 400, 400},
          {1200, 400, 400},
          {1600, 400, 400},
          {2000, 400, 400},
          {2400, 400, 400},
          {2800, 400, 400},
          {3200, 400, 300},
          {3500, 400, 0}},
         {"read 1000", "begin 1000", "end", "begin 1000", "end", "begin 1000", "end", "read 1000",
          "read 1000"}},
        {"reads that overtook others come from the last two chunks",
         3000,
         true,
         -1,
         {{0, 600, 600}, {1100, 500, 500}, {600, 500, 500}, {100, 100, 100}},
         {"read 1000", "begin 1000", "end", "begin 1000"}},
        {"a seek after reading in sequence reads only what it asks",
         10000,
         true,
         -1,
         {{0, 500, 500}, {500, 700, 700}, {7000, 300, 300}, {9000, 300, 300}},
         {"read 1000", "begin 1000", "end", "begin 1000", "end", "move 7000", "read 300",
          "move 9000", "read 300"}},
        {"a read ahead that failed fails the read of its bytes once; the next asks again",
         3000,
         true,
         1000,
         {{0, 600, 600}, {600, 400, 400}, {1000, 500, -EIO}, {1000, 500, 500}},
         {"read 1000", "begin 1000", "end", "read 1000", "begin 1000"}},
        {"a file open for writing reads no chunk ahead",
         2500,
         false,
         -1,
         {{0, 800, 800}, {800, 800, 800}, {1600, 900, 900}},
         {"read 1000", "read 1000", "read 1000"}},
        {"a read longer than a chunk goes to the handle whole",
         5000,
         true,
         -1,
         {{0, 2500, 2500}, {2500, 2500, 2500}},
         {"read 2500", "read 2500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotedHandle handle;
        handle.content = content(c.size);
        handle.failAt = c.failAt;
        ChunkedReads reads(handle);
        reads.shape(kChunk, c.readsAhead);
        for (const Read& r : c.reads) {
            SCOPED_TRACE(r.offset);
            std::vector<uint8_t> got(r.size);
            int n = reads.read(got.data(), r.size, r.offset);
            // For a negative count the loop below makes no turn, so a failed read has no bytes to
            // compare.
            ASSERT_EQ(r.expected, n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(handle.content[static_cast<size_t>(r.offset) + i],
                          static_cast<char>(got[i]))
                    << "at " << r.offset + i;
        }
        // Compared while reads still exists, so a read ahead may be left begun without an "end",
        // as in the second case.
        EXPECT_EQ(c.calls, handle.calls);
    }
}
} // namespace
