// Shared types and the pure helpers: strings, arrays, the byte buffer, numbers
// and dates, whole transfers through short and interrupted calls, the JSON
// scanners, URL encoding, code pages, and the bridge's mapping tables.
#include "backend/buffer.h"
#include "backend/json_scanner.h"
#include "backend/url_encoding.h"
#include "base/carray.h"
#include "base/cstring.h"
#include "base/transfer_all.h"
#include "base/utf8.h"
#include "fuse/errno_map.h"
#include "fuse/name_mapping.h"
#include "fuse/stat_fill.h"
#include "platform/dos_time.h"
#include "support/character_set.h"
#include "support/control_files.h"
#include "support/dates.h"
#include "support/export_formats.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Follows one string through growth: "abc" takes 4 bytes with its zero, "ab" reuses them, 'x'
// fills them again, and 'y' is the first character to force a new buffer, of exactly 5 bytes.
TEST(CString, LengthCountsTheZeroAndGrowsExactly) {
    cString s;
    EXPECT_EQ(1u, s.length());
    EXPECT_STREQ("", s.c_str());
    s = "abc";
    EXPECT_EQ(4u, s.length());
    EXPECT_EQ(4u, s.capacity());
    s = "ab"; // fits: no new buffer
    EXPECT_EQ(4u, s.capacity());
    EXPECT_EQ(3u, s.length());
    s.append('x');
    EXPECT_EQ(4u, s.capacity());
    s.append('y');
    EXPECT_EQ(5u, s.capacity());
    EXPECT_STREQ("abxy", s.c_str());
    // The source points into the string's own buffer, so an assignment that freed or overwrote
    // that buffer before it had copied the text would lose "bxy".
    s = s.c_str() + 1; // assigning part of itself
    EXPECT_STREQ("bxy", s.c_str());
}

// A prefix such as "Read" must not match "Readme", letter case counts here, and a default string
// equals one built from "".
TEST(CString, SameTextNeedsEqualBytesAndLengths) {
    cString a("Readme"), b("Readme"), c("readme"), empty1, empty2("");
    EXPECT_TRUE(a.sameText(b));
    EXPECT_FALSE(a.sameText(c));
    EXPECT_TRUE(empty1.sameText(empty2));
    EXPECT_FALSE(a.sameText("Read"));
}

// Records the capacity each time an add changes it, so the growth steps are checked without
// knowing how many adds lie between them.
TEST(CArray, GrowthRule) {
    cArray<int> a;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 600; ++i) {
        uint32_t before = a.capacity();
        a.add(i);
        if (a.capacity() != before) capacities.push_back(a.capacity());
    }
    // 0 -> 0+1+5 = 6; 6 -> 6+1+6 = 13; ... above 499: count + 1 + count / 4.
    ASSERT_GE(capacities.size(), 3u);
    EXPECT_EQ(6u, capacities[0]);
    EXPECT_EQ(13u, capacities[1]);
    // The third step starts from 13 full slots: 13 + 1 + 13 = 27.
    EXPECT_EQ(27u, capacities[2]);
    uint32_t last = capacities.back();
    EXPECT_GT(last, 600u);
    // Removal closes the gap and keeps the order: the old second element moves to index 0, and 599
    // of the 600 remain.
    a.removeAt(0);
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(599u, a.count());
    // Elements that hold text must survive the array's growth as well. By the steps above, 20 adds
    // outgrow the capacities 0, 6 and 13, so early strings are moved more than once.
    cArray<cString> texts;
    for (int i = 0; i < 20; ++i) texts.add(cString(std::to_string(i).c_str()));
    EXPECT_STREQ("19", texts[19].c_str());
}

// Takes the last code point of each length and the first of the next, for example 0x7FF in two
// bytes and 0x800 in three, where a wrong comparison would show first.
TEST(Utf8, EachLengthAtItsBoundaries) {
    struct Case {
        uint32_t codePoint;
        const char* bytes;
    } cases[] = {{0x41, "A"},
                 {0x7F, "\x7F"},
                 {0x80, "\xC2\x80"},
                 {0x7FF, "\xDF\xBF"},
                 {0x800, "\xE0\xA0\x80"},
                 {0x2215, "\xE2\x88\x95"},
                 {0xFFFF, "\xEF\xBF\xBF"},
                 {0x10000, "\xF0\x90\x80\x80"},
                 {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                 {0x110000, ""}}; // beyond Unicode: nothing
    for (const Case& c : cases) {
        char out[4];
        // The encoder returns the byte count and is given room for four bytes, with none for a
        // zero, so the result is compared by length and not as a C string.
        size_t n = encodeUtf8(c.codePoint, out);
        EXPECT_EQ(std::string(c.bytes), std::string(out, n)) << std::hex << c.codePoint;
    }
}

// A length of 0 is how the decoder refuses a sequence. The good rows sit right beside the
// forbidden ranges: U+D7FF and U+E000 enclose the surrogates, and U+10FFFF is the last code point.
TEST(Utf8, OnlyWellFormedSequencesDecode) {
    struct Case {
        const char* bytes;
        uint32_t codePoint; // when length is not 0
        size_t length;
    } cases[] = {{"A", 0x41, 1},
                 {"\xC2\x80", 0x80, 2},
                 {"\xDF\xBF", 0x7FF, 2},
                 {"\xE0\xA0\x80", 0x800, 3},
                 {"\xED\x9F\xBF", 0xD7FF, 3},
                 {"\xEE\x80\x80", 0xE000, 3},
                 {"\xF0\x90\x80\x80", 0x10000, 4},
                 {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
                 {"\xC0\xAF", 0, 0},             // overlong '/'
                 {"\xC1\xBF", 0, 0},             // overlong
                 {"\xE0\x80\xAF", 0, 0},         // overlong '/'
                 {"\xE0\x9F\xBF", 0, 0},         // overlong
                 {"\xF0\x80\x80\xAF", 0, 0},     // overlong '/'
                 {"\xF0\x8F\xBF\xBF", 0, 0},     // overlong
                 {"\xED\xA0\x80", 0, 0},         // surrogate
                 {"\xED\xBF\xBF", 0, 0},         // surrogate
                 {"\xF4\x90\x80\x80", 0, 0},     // above U+10FFFF
                 {"\xF5\x80\x80\x80", 0, 0},     // above U+10FFFF
                 {"\xF8\x88\x80\x80\x80", 0, 0}, // five bytes
                 {"\xFF", 0, 0},
                 {"\x80", 0, 0},     // stray continuation byte
                 {"\xC3", 0, 0},     // cut short
                 {"\xE2\x82", 0, 0}, // cut short
                 {"\xC3(", 0, 0}};   // no continuation byte
    for (const Case& c : cases) {
        // The decoder gets no length, so in the rows that are cut short the terminating zero is
        // what stands where a continuation byte should be.
        Utf8Step step = decodeUtf8(c.bytes);
        EXPECT_EQ(c.length, step.length) << c.bytes;
        if (c.length != 0) {
            EXPECT_EQ(c.codePoint, step.codePoint) << c.bytes;
        }
    }
    EXPECT_TRUE(isWellFormedUtf8(""));
    EXPECT_TRUE(isWellFormedUtf8("na\xC3\xAFve \xE4\xB8\xAD \xF0\x9F\x98\x80"));
    // C0 AF carries the bits of 0x2F, which is '/'. Accepting it would let a second spelling of
    // the separator into a name, so the whole text is refused.
    EXPECT_FALSE(isWellFormedUtf8("AC/\xC0\xAF\xC0\xAFx.txt"));
    EXPECT_FALSE(isWellFormedUtf8("ok\xE2\x82"));
}

// Each row: what successive calls answer (a count, or -1 with the errno), what
// TransferAll answers, and where each call was asked to start and how much.
TEST(TransferAll, PartialCountsInterruptionsAndFailures) {
    struct Reply {
        ssize_t count;
        int error;
    };
    // One scripted transfer: the replies are played back in order, and asked lists the (done,
    // left) pair expected at each call. For n = 10 with counts 3, 4, 3 the pairs are (0,10),
    // (3,7), (7,3).
    struct Row {
        const char* what;
        size_t n;
        std::vector<Reply> replies;
        bool whole;
        int error; // errno after a failure
        std::vector<std::pair<size_t, size_t>> asked;
    };
    // An interrupted call repeats the same pair, because nothing moved. A count of 0 before the
    // end is a failure with errno 0, which tells it apart from a real error.
    const Row rows[] = {
        {"nothing to move", 0, {}, true, 0, {}},
        {"all at once", 5, {{5, 0}}, true, 0, {{0, 5}}},
        {"short counts go on", 10, {{3, 0}, {4, 0}, {3, 0}}, true, 0, {{0, 10}, {3, 7}, {7, 3}}},
        {"EINTR is asked again",
         4,
         {{-1, EINTR}, {2, 0}, {-1, EINTR}, {2, 0}},
         true,
         0,
         {{0, 4}, {0, 4}, {2, 2}, {2, 2}}},
        {"an error after a part", 6, {{2, 0}, {-1, ENOSPC}}, false, ENOSPC, {{0, 6}, {2, 4}}},
        {"an error at once", 3, {{-1, EBADF}}, false, EBADF, {{0, 3}}},
        {"a count of 0 ends it", 6, {{4, 0}, {0, 0}}, false, 0, {{0, 6}, {4, 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::pair<size_t, size_t>> asked;
        // Cleared for each row so that an errno left by the row before cannot pass for this row's
        // result.
        errno = 0;
        bool whole = TransferAll(row.n, [&](size_t done, size_t left) -> ssize_t {
            asked.emplace_back(done, left);
            // The surplus call is already recorded in asked at this point, so the comparison of
            // the two lists fails even if the -1 happens to give the expected result.
            if (asked.size() > row.replies.size()) return -1; // asked once too often
            const Reply& r = row.replies[asked.size() - 1];
            errno = r.error;
            return r.count;
        });
        // Saved at once, since the checks below may make library calls that change errno.
        int error = errno;
        EXPECT_EQ(row.whole, whole);
        // After a success errno has no defined meaning, so it is compared for failed rows alone.
        if (!row.whole) {
            EXPECT_EQ(row.error, error);
        }
        EXPECT_EQ(row.asked, asked);
    }
}

// Each row: what successive reads answer (bytes, or -1 with the errno; a row
// ends with the count of 0 where it reaches the end), the limit, and what
// ReadUntilEnd answers and holds after.
TEST(TransferAll, ReadingToTheEnd) {
    struct Reply {
        const char* bytes; // nullptr: -1 with error
        int error;
    };
    // A scripted read to the end. The text in read is checked after failures too: what arrived
    // before an error stays in the output.
    struct Row {
        const char* what;
        size_t limit;
        std::vector<Reply> replies;
        bool whole;
        int error;
        std::string read;
    };
    // A limit equal to the length needs one more read to learn that the data ends there. With
    // limit 3, "ab" and then "cd" make 4 bytes, so the answer is false with errno 0, and the
    // output still holds all 4.
    const Row rows[] = {
        {"pieces to the end", 100, {{"abc", 0}, {"de", 0}, {"", 0}}, true, 0, "abcde"},
        {"EINTR is asked again",
         100,
         {{nullptr, EINTR}, {"ab", 0}, {nullptr, EINTR}, {"", 0}},
         true,
         0,
         "ab"},
        {"an error keeps what came before", 100, {{"ab", 0}, {nullptr, EIO}}, false, EIO, "ab"},
        {"the limit itself is taken", 4, {{"abcd", 0}, {"", 0}}, true, 0, "abcd"},
        {"past the limit", 3, {{"ab", 0}, {"cd", 0}}, false, 0, "abcd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        size_t asked = 0;
        std::string out;
        errno = 0;
        bool whole = ReadUntilEnd(out, row.limit, [&](char* buffer, size_t size) -> ssize_t {
            if (asked >= row.replies.size()) return -1; // asked once too often
            const Reply& r = row.replies[asked++];
            errno = r.error;
            if (r.bytes == nullptr) return -1;
            size_t n = std::strlen(r.bytes);
            // The reply must fit the room offered. In the row with limit 3, the second read comes
            // when 2 bytes are held and must still be offered at least 2, so that going past the
            // limit can be noticed.
            EXPECT_LE(n, size);
            std::memcpy(buffer, r.bytes, n);
            return static_cast<ssize_t>(n);
        });
        int error = errno;
        EXPECT_EQ(row.whole, whole);
        if (!row.whole) {
            EXPECT_EQ(row.error, error);
        }
        EXPECT_EQ(row.read, out);
        // Stopping early would leave replies unused. A read too many does not raise the counter;
        // it answers -1 and so turns a row that expects success into a failure.
        EXPECT_EQ(row.replies.size(), asked);
    }
}

// Runs the same helpers on real descriptors: first a file, with writes and reads at given offsets,
// then a connected socket pair for the end of a stream and a vanished peer.
TEST(TransferAll, FilesAndSockets) {
    TempDir dir;
    int fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAll(fd, std::string("head")));
    // Writing 3 bytes at offset 2 over "head" replaces "ad" and extends the file by one byte,
    // which gives the 5 bytes "heXYZ".
    EXPECT_TRUE(WriteAllAt(fd, 2, "XYZ", 3));
    char back[5] = {};
    EXPECT_TRUE(ReadAllAt(fd, 0, back, 5));
    EXPECT_EQ("heXYZ", std::string(back, 5));
    // From offset 3 the file has 2 bytes left, so a request for 3 cannot be met and the short read
    // must count as a failure.
    EXPECT_FALSE(ReadAllAt(fd, 3, back, 3)); // the file ends first
    close(fd);

    // What the peer sent, read to its end; then the peer gone: EPIPE, and the
    // process lives on (no SIGPIPE).
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    EXPECT_TRUE(SendAll(pair[0], std::string("hi")));
    EXPECT_TRUE(SendAll(pair[1], std::string("there")));
    // Closing the writing side is what gives the reader its end of stream. Without it ReadToEnd
    // would wait forever after "there", as both ends are held by this one thread.
    shutdown(pair[1], SHUT_WR);
    std::string got;
    EXPECT_TRUE(ReadToEnd(pair[0], got));
    EXPECT_EQ("there", got);
    close(pair[1]);
    EXPECT_FALSE(SendAll(pair[0], std::string("gone")));
    EXPECT_EQ(EPIPE, errno);
    close(pair[0]);
}

// Writes the same data in pieces of several sizes and reads it back in one call. Three full chunks
// and 1234 bytes over must take four chunks, whatever the piece size.
TEST(Buffer, PiecesAcrossChunksReadBackTheSame) {
    std::vector<uint8_t> data(3 * kChunkSize + 1234);
    // The low byte of i * 7 repeats every 256 bytes; adding i >> 16 shifts the pattern by one in
    // each following 65536 bytes, so blocks that were swapped or repeated at that distance would
    // not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    for (uint32_t piece : {static_cast<uint32_t>(data.size()), 32768u, 4096u, 1000u}) {
        SCOPED_TRACE(piece);
        cBuffer b;
        // The last piece is cut to what remains: the steps need not divide the data evenly, and a
        // full piece would read past the end of the vector.
        for (size_t at = 0; at < data.size(); at += piece)
            ASSERT_TRUE(b.write(data.data() + at, std::min<uint32_t>(piece, data.size() - at)));
        // The test sets the size itself and then rewinds the position, so the read below starts at
        // the first byte and has a known end.
        b.size = static_cast<int32_t>(data.size());
        EXPECT_EQ(4u, b.chunks.count());
        b.position = 0;
        std::vector<uint8_t> back(data.size() + 10);
        // Ten bytes more than exist are asked for; the count returned must be the real size, and
        // the spare room is cut off before the comparison.
        EXPECT_EQ(data.size(), b.read(back.data(), static_cast<uint32_t>(back.size())));
        back.resize(data.size());
        EXPECT_EQ(data, back);
        EXPECT_EQ(0u, b.read(back.data(), 1)) << "at the end";
    }
    cBuffer one;
    std::vector<uint8_t> chunk(kChunkSize, 1);
    // An empty write succeeds even with a null pointer and must not use up a chunk, as the count
    // below shows.
    EXPECT_TRUE(one.write(nullptr, 0));
    EXPECT_TRUE(one.write(chunk.data(), kChunkSize));
    // Data that fills a chunk exactly stays in that one chunk; a second one is not opened ahead of
    // need.
    EXPECT_EQ(1u, one.chunks.count());
}

// Parsing stops at the first character that is not a digit, so "12a" gives 12, while a leading
// space or plus sign gives 0. There is no range check to rely on: 2147483648 is 2^31 and comes out
// as INT32_MIN.
TEST(Numbers, DecimalParsers) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"1234", 1234}, {"-17", -17}, {"12a", 12}, {"-", 0},
                 {"", 0},        {" 5", 0},    {"+5", 0},   {"2147483648", INT32_MIN}};
    for (const Case& c : cases) EXPECT_EQ(c.value, parseDecimal32(c.text)) << c.text;
    // This value needs more than 32 bits, so it would be damaged if any step of the 64-bit parser
    // went through an int32_t.
    EXPECT_EQ(16106127360LL, parseDecimal64("16106127360"));
}

// A stamp holds days since 1978-01-01, the minute of the day and fiftieths of a second within the
// minute. For 12:34:56.789 that is 12 * 60 + 34 = 754 and 56 * 50 = 2800: the fraction is dropped.
// Dates before 1978 give negative days with minutes and ticks still counted forward.
TEST(Dates, DaysSince1978) {
    struct Case {
        const char* text;
        LONG days, minute, tick;
    } cases[] = {
        {"2018-01-14T12:34:56.789Z", 14623, 754, 2800}, {"1978-01-01T00:00:00Z", 0, 0, 0},
        {"1977-12-31T23:59:59Z", -1, 1439, 2950},       {"2017-03-01T00:00:00Z", 14304, 0, 0},
        {"2016-02-29T10:00:00Z", 13938, 600, 0},        {"2016-03-01T10:00:00Z", 13939, 600, 0}};
    for (const Case& c : cases) {
        DateStamp d;
        ASSERT_TRUE(parseDate(c.text, &d)) << c.text;
        EXPECT_EQ(c.days, d.ds_Days) << c.text;
        EXPECT_EQ(c.minute, d.ds_Minute) << c.text;
        EXPECT_EQ(c.tick, d.ds_Tick) << c.text;
    }
    // The last text has 19 characters, as many as a full date and time without a fraction, so a
    // check of the length alone would let it through.
    for (const char* bad :
         {"2018-13-01T00:00:00Z", "2018-00-01T00:00:00Z", "2018-01-0", "garbage-text-of-19+"}) {
        // Recognisable values are put in first, so a failed parse that wrote to the day would
        // show.
        DateStamp d{7, 8, 9};
        EXPECT_FALSE(parseDate(bad, &d)) << bad;
        EXPECT_EQ(7, d.ds_Days) << "left to the caller";
    }
}

// The digits after the point are a fraction and not a number: ".98" is 980 and ".9" is 900. Digits
// after the third are cut off, and a text with no fraction, or one that ends early, gives 0.
TEST(Dates, MillisecondsAreReadAndWrittenExactly) {
    struct Case {
        const char* text;
        int millis;
    } cases[] = {{"2018-01-14T12:34:56.789Z", 789},
                 {"2018-01-14T12:34:09.98Z", 980},
                 {"2018-01-14T12:34:09.9Z", 900},
                 {"2018-01-14T12:34:09.123456Z", 123},
                 {"2018-01-14T12:34:09.001Z", 1},
                 {"2018-01-14T12:34:09Z", 0},
                 {"2018-01-14T12:34:09", 0},
                 {"2018-01-14T12", 0},
                 {"2018", 0},
                 {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.millis, parseMilliseconds(c.text)) << c.text;

    DateStamp stamp{16000, 600, 1234}; // 2021-10-22 10:00:24, 34 ticks
    // With no milliseconds given, the fraction comes from the ticks: 1234 - 24 * 50 = 34 ticks of
    // 20 ms each, which is 680 ms.
    EXPECT_EQ("2021-10-22T10:00:24.680Z", formatDate(stamp)) << "the ticks' fraction";
    // A tick is 20 ms long, so 981 cannot be expressed by the stamp alone and is passed beside it.
    // It replaces the ticks' fraction, and 0 counts as a real value too.
    EXPECT_EQ("2021-10-22T10:00:24.981Z", formatDate(stamp, 981));
    EXPECT_EQ("2021-10-22T10:00:24.000Z", formatDate(stamp, 0));
    EXPECT_EQ("2021-10-22T10:00:24.680Z", formatDate(stamp, 1000)) << "out of range: the ticks";

    EXPECT_TRUE(sameInstant("2021-10-22T10:00:24.981Z", "2021-10-22T10:00:24.981Z"));
    // The comparison is of times and not of texts: .98 and .980 are the same instant. A text that
    // is no date equals nothing, not even itself, as the last check shows.
    EXPECT_TRUE(sameInstant("2021-10-22T10:00:24.98Z", "2021-10-22T10:00:24.980Z"));
    EXPECT_FALSE(sameInstant("2021-10-22T10:00:24.981Z", "2021-10-22T10:00:24.982Z"));
    EXPECT_FALSE(sameInstant("2021-10-22T10:00:24.981Z", "2021-10-22T10:00:25.981Z"));
    EXPECT_FALSE(sameInstant("garbage", "garbage"));
}

// The scanners take the cursor by reference and move it forward, so the keys must be asked for in
// the order in which they stand in the text. Each call here goes on from where the last one
// stopped.
TEST(JsonScanners, ReadValuesTheApiWay) {
    const char* text =
        "{\n \"kind\": \"drive#file\",\n \"title\": \"say \\\"hi\\\" "
        "\\u00e9\\/x\\n\\ud83d\\ude00\",\n"
        " \"fileSize\": \"1234\",\n \"expires_in\": 3599,\n \"isRoot\": true,\n"
        " \"exportLinks\": {\n  \"a/b\": \"A\",\n  \"c/d\": \"B\"\n },\n \"after\": \"z\"\n}";
    const char* c = text;
    cString s;
    jsonString(c, "\"kind\":", s);
    EXPECT_STREQ("drive#file", s.c_str());
    // The title covers the escapes. The pair d83d, de00 must be joined into one code point:
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    jsonString(c, "\"title\":", s);
    EXPECT_STREQ("say \"hi\" \xc3\xa9/x\n\xf0\x9f\x98\x80", s.c_str()) << "every escape decoded";
    int32_t n = 0;
    // This number stands in quotes in the text and the next one does not; the same scanner reads
    // both.
    jsonInt(c, "\"fileSize\":", n);
    EXPECT_EQ(1234, n);
    jsonInt(c, "\"expires_in\":", n);
    EXPECT_EQ(3599, n);
    bool b = false;
    jsonBool(c, "\"isRoot\":", b);
    EXPECT_TRUE(b);
    cArray<cString> links;
    // The values are kept in their order and the keys are dropped, so whoever needs a link's
    // format has to get it from the link itself.
    jsonLinks(c, "\"exportLinks\":", links);
    ASSERT_EQ(2u, links.count());
    EXPECT_STREQ("A", links[0].c_str());
    EXPECT_STREQ("B", links[1].c_str());
    // A search that fails uses up the rest of the text. That is why the next call finds nothing
    // for "after", although the key is there, and sets the string to empty.
    jsonString(c, "\"missing\":", s);
    EXPECT_EQ(0, *c) << "a missing key leaves the cursor on the zero";
    jsonString(c, "\"after\":", s);
    EXPECT_STREQ("", s.c_str());
    // The scanner expects the space that the API's layout puts after the colon; text without it
    // gives an empty value and no error.
    const char* tight = "\"kind\":\"drive#file\"";
    jsonString(tight, "\"kind\":", s);
    EXPECT_STREQ("", s.c_str()) << "no space after the colon";
    const char* token = "abc+/=\"rest";
    // The token ends at the given delimiter, and the cursor is left behind it, on "rest".
    readToken(token, s, '"');
    EXPECT_STREQ("abc+/=", s.c_str());
    EXPECT_STREQ("rest", token);
}

// Letters, digits and "-._~" pass unchanged. A space becomes %20 and not '+', while a real '+'
// becomes %2B, so the two cannot be confused.
TEST(UrlEncoding, ReservedCharactersAreEncoded) {
    EXPECT_EQ("4%2Fab%2Bc%3D%26d", percentEncode("4/ab+c=&d"));
    EXPECT_EQ("a-b.c_d~e", percentEncode("a-b.c_d~e"));
    EXPECT_EQ("%27root%27%20x", percentEncode("'root' x"));
}

// Gives each test its own directory of code page files and a backend that looks there. The two
// helpers wrap the conversions so that tests can compare plain strings.
class CodePages : public ::testing::Test {
  protected:
    void SetUp() override {
        h.codePageDir = dir.path().c_str();
        // Three kinds of line: 0x41 maps to itself and needs no entry, 0x80 is a real mapping, and
        // the capital X in 0X81 makes the parser skip that line. The temporary stream closes at
        // the end of the statement, so the file is complete before a test loads it.
        std::ofstream(dir / "euro.txt")
            << "# comment\n0x41\t0x0041\t#A\n0x80\t0x20AC\t#EURO SIGN\n0X81\t0x0100\t#skipped\n";
        std::ofstream(dir / "comments.txt") << "# only\n# comments\n";
    }
    std::string toLocal(const std::string& utf8) {
        cString out;
        h.utf8ToLocalName(cString(utf8.c_str()), out);
        return out.c_str();
    }
    std::string toUtf8(const std::string& local) {
        cString out;
        h.localToUtf8(cString(local.c_str()), out);
        return out.c_str();
    }
    TempDir dir;
    TestBackend h;
};

// Starts with no table, where characters up to U+00FF become the byte of the same value, and then
// loads and selects tables on the same backend, so the order of the steps matters.
TEST_F(CodePages, ConversionsWithAndWithoutATable) {
    h.nameSubstitutions = ":|";
    EXPECT_EQ("\xDCr\xFCn", toLocal("\xC3\x9Cr\xC3\xBCn"));
    EXPECT_EQ("\xC3\x9Cr\xC3\xBCn", toUtf8("\xDCr\xFCn"));
    // The substitution works in one direction: ':' turns into '|' on the way to a local name, but
    // '|' is not turned back, as the next check shows.
    EXPECT_EQ("a|b", toLocal("a:b"));
    EXPECT_EQ("a|b", toUtf8("a|b"));
    // A character with no local code becomes a single byte 127, however many bytes it had in
    // UTF-8.
    EXPECT_EQ("x\x7Fy", toLocal("x\xF0\x9F\x98\x80y"));
    EXPECT_EQ(100u, toLocal(std::string(150, 'n')).size());
    EXPECT_EQ("a", toLocal("a\xE2\x82")) << "a sequence cut by the terminator stops there";

    h.loadCodePage("euro");
    ASSERT_EQ(1u, h.codePages.count());
    EXPECT_EQ(1u, h.codePages[0]->entries.count()) << "only 0x80 is stored";
    // Page names are matched with letter case, and loading a page does not select it: that is a
    // separate step.
    EXPECT_FALSE(h.selectCodePage("Euro"));
    EXPECT_TRUE(h.selectCodePage("euro"));
    // The literal is split because a hex escape takes all hex digits that follow; written
    // together, the 5 would become part of the escape.
    EXPECT_EQ("\x80"
              "5",
              toLocal("\xE2\x82\xAC"
                      "5"));
    EXPECT_EQ("\xE2\x82\xAC"
              "5",
              toUtf8("\x80"
                     "5"));
    EXPECT_EQ("\x7F", toLocal("\xC2\x80"))
        << "U+0080 has no entry: it shows as 127, never as the byte of another character";

    // A file without any mapping still loads as a page. With no entries in it, U+00DC falls back
    // to the byte of the same value.
    h.loadCodePage("comments");
    EXPECT_TRUE(h.selectCodePage("comments"));
    EXPECT_EQ("\xDC", toLocal("\xC3\x9C"));
    // A file that does not exist adds no page: the count stays at the two loaded before.
    h.loadCodePage("missing");
    EXPECT_EQ(2u, h.codePages.count());
}

// Parses the table from the source tree and looks up both directions in a page built by hand,
// without the backend. If the file could not be read, the text would be empty and the lookup of
// 0x80 would fail.
TEST_F(CodePages, ShippedWindows1250Table) {
    cArray<uint32_t> entries;
    std::ifstream in(std::string(CIRRUSVOL_SOURCE_DIR) + "/data/codepages/windows-1250.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    parseCodePage(text.c_str(), static_cast<uint32_t>(text.size()), entries);
    cCodePage page;
    page.entries = entries;
    EXPECT_EQ(0x20ACu, codeToUnicode(page, 0x80));
    EXPECT_EQ(0x8Eu, unicodeToCode(page, 0x017D)); // Ž
    EXPECT_EQ(0x41u, codeToUnicode(page, 0x41));
}

// The expected speeds follow 51200 / ticks, rounded down: 100 ticks give 512 and 7 give 7314. Days
// and minutes must be counted in, or the row across midnight would come out negative. No time
// elapsed gives the largest int32_t instead of a division by zero.
TEST(Benchmark, SpeedFromDateStamps) {
    struct Case {
        DateStamp t0, t1;
        int32_t speed;
    } cases[] = {{{0, 0, 0}, {0, 0, 100}, 512},
                 {{0, 0, 0}, {0, 0, 7}, 7314},
                 {{5, 1439, 2950}, {6, 0, 50}, 512}, // 23:59:59 to 00:00:01 the next day
                 {{0, 0, 0}, {0, 0, 0}, 2147483647}};
    for (const Case& c : cases) EXPECT_EQ(c.speed, benchmarkSpeed(c.t0, c.t1));
}

// The whole name must match, in both directions: neither a longer name, a shorter one nor one with
// a character in front counts. The control name is given in lower case in each row.
TEST(ControlNames, OnlyTheNameItselfInAnyCaseOfAToZ) {
    struct Case {
        const char* name;
        const char* control;
        bool is;
    } cases[] = {{"@about", "@about", true},
                 {"@About", "@about", true},
                 {"@BENCHMARK", "@benchmark", true},
                 {"@About.info", "@about", false}, // a name that begins with one is another name
                 {"@benchmark notes.txt", "@benchmark", false},
                 {"@aboutme", "@about", false},
                 {"@abou", "@about", false},
                 {"x@about", "@about", false},
                 {"", "@ocr", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.is, isControlName(cString(c.name), c.control)) << c.name;
}

// Zero stays zero, so a success is not reported as an error, and a code the table does not know
// becomes EIO.
TEST(ErrnoMap, DosErrorsAsErrno) {
    struct Case {
        LONG dos;
        int err;
    } cases[] = {{ERROR_OBJECT_NOT_FOUND, ENOENT},
                 {ERROR_OBJECT_EXISTS, EEXIST},
                 {ERROR_OBJECT_IN_USE, EBUSY},
                 {ERROR_OBJECT_WRONG_TYPE, EISDIR},
                 {ERROR_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
                 {ERROR_WRITE_PROTECTED, EACCES},
                 {ERROR_DISK_FULL, ENOSPC},
                 {ERROR_DISK_NOT_VALIDATED, EIO},
                 {ERROR_ACTION_NOT_KNOWN, ENOSYS},
                 {ERROR_SEEK_ERROR, ESPIPE},
                 // a copy the drive cannot make: cp and the kernel copy by reading and writing
                 {ERROR_NOT_IMPLEMENTED, EOPNOTSUPP},
                 {0, 0},
                 {12345, EIO}};
    for (const Case& c : cases) EXPECT_EQ(c.err, DosErrorToErrno(c.dos)) << c.dos;
}

TEST(NameMapping, LinuxNamesPassExactlyAndIllFormedOnesAreRefused) {
    NameMapping names;
    // What the handler shows for '/', "." and ".." comes back as the same bytes:
    // the bridge never turns a look-alike into a path separator.
    const char* exact[] = {"AC\xE2\x88\x95\x44\x43", // "AC", DIVISION SLASH, "DC"
                           "\xE2\x80\xA4",
                           "\xE2\x80\xA5",
                           "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD",
                           "plain.txt",
                           "\xE6\x97\xA5",
                           "c:olon.txt",
                           "emoji\xF0\x9F\x98\x80.txt"};
    for (const char* name : exact) {
        EXPECT_EQ(name, names.toLocal(name).value_or("<none>"));
        EXPECT_EQ(name, names.toLinux(name));
    }
    const char* refused[] = {"",
                             "\xC3",
                             "\xC0\xAF\xC0\xAFx.txt",
                             "\xE0\x80\xAF",
                             "\xED\xA0\x80",
                             "\xF4\x90\x80\x80",
                             "a\x80",
                             "\xFF"};
    // The empty name is refused as well as broken UTF-8, and the refusal is an empty optional, not
    // a repaired name.
    for (const char* name : refused) EXPECT_FALSE(names.toLocal(name).has_value()) << name;
    // The argument says whether the mount asks for the requester. Without it, document extensions
    // are switched on; with it, they stay off.
    LocalNames front = LinuxLocalNames(false);
    EXPECT_EQ("UTF-8", front.characterSet);
    EXPECT_TRUE(front.documentExtensions);
    EXPECT_FALSE(LinuxLocalNames(true).documentExtensions)
        << "a mount that asks keeps the requester";
}

// Checks how titles become names under the UTF-8 setting: which characters are replaced, how long
// titles are shortened, and that conversion back, keys and limits follow the same setting.
TEST(LocalNames, Utf8TitlesAsLinuxNames) {
    TestBackend h;
    h.nameSubstitutions = ":|";
    // "UTF-8" can be selected without a table having been loaded. The ':' substitution set above
    // has no effect under it: "Notes: draft.txt" keeps its colon.
    ASSERT_TRUE(h.selectCodePage("UTF-8"));
    std::string title300 = std::string(296, 'n') + ".txt";
    std::string other300 = std::string(296, 'n') + "x.txt";
    struct Case {
        std::string title, local;
    } cases[] = {{"plain.txt", "plain.txt"},
                 {"\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6.txt",
                  "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6.txt"},
                 {"emoji\xF0\x9F\x98\x80.txt", "emoji\xF0\x9F\x98\x80.txt"},
                 {"nai\xCC\x88ve", "nai\xCC\x88ve"}, // a combining accent stays as it came
                 {"Notes: draft.txt", "Notes: draft.txt"},
                 {"AC/DC live.txt", "AC\xE2\x88\x95"
                                    "DC live.txt"},
                 {".", "\xE2\x80\xA4"},
                 {"..", "\xE2\x80\xA5"},
                 {"...", "..."},
                 {"", "(untitled)"},
                 {"a\xFF"
                  "b",
                  "a\xEF\xBF\xBD"
                  "b"},
                 {std::string(255, 'x'), std::string(255, 'x')}};
    // Titles that could not be Linux names get look-alikes: '/' becomes U+2215, "." U+2024 and
    // ".." U+2025, while "..." is left alone. A broken byte becomes U+FFFD, an empty title
    // "(untitled)", and 255 bytes pass uncut.
    for (const Case& c : cases) {
        cString out;
        h.utf8ToLocalName(cString(c.title.c_str()), out);
        EXPECT_EQ(c.local, out.c_str()) << c.title;
    }
    cString a, b;
    h.utf8ToLocalName(cString(title300.c_str()), a);
    h.utf8ToLocalName(cString(other300.c_str()), b);
    EXPECT_EQ(255u, a.size());
    EXPECT_EQ(".txt", std::string(a.c_str()).substr(251)) << "the extension stays";
    // 242 bytes of the title and '~' leave 255 - 242 - 1 - 4 = 8 bytes before ".txt". These must
    // depend on the whole title, as the two titles differ only behind the part that is kept.
    EXPECT_EQ(std::string(242, 'n') + "~", std::string(a.c_str()).substr(0, 243));
    EXPECT_FALSE(a.sameText(b)) << "titles sharing their first 255 bytes still differ";
    // The shortened name must be repeatable; if it changed between conversions, a name listed
    // earlier could not be matched to its file again.
    cString again;
    h.utf8ToLocalName(cString(title300.c_str()), again);
    EXPECT_TRUE(a.sameText(again)) << "the same title gives the same name";
    // Cut on a character boundary: 3-byte characters do not divide 255 - 13.
    cString cjk;
    std::string cjkTitle;
    for (int i = 0; i < 120; ++i) cjkTitle += "\xE4\xB8\xAD";
    h.utf8ToLocalName(cString(cjkTitle.c_str()), cjk);
    // The title is 360 bytes long. The result may be shorter than the limit, because a character
    // that would not fit whole is left out.
    EXPECT_LE(cjk.size(), 255u);
    EXPECT_TRUE(isWellFormedUtf8(cjk.c_str()));

    cString utf8, key;
    h.localToUtf8(cString("c:olon \xE2\x88\x95.txt"), utf8);
    EXPECT_STREQ("c:olon \xE2\x88\x95.txt", utf8.c_str())
        << "a Linux name reaches the drive exactly";
    h.nameKey(cString("Ab.txt"), key);
    EXPECT_STREQ("Ab.txt", key.c_str()) << "letter case counts";
    EXPECT_EQ(255u, h.longestName());
    // A backend without the UTF-8 setting shows the other rules: keys are folded to lower case and
    // names end at 100.
    TestBackend dos;
    dos.nameKey(cString("Ab.txt"), key);
    EXPECT_STREQ("ab.txt", key.c_str());
    EXPECT_EQ(100u, dos.longestName());
}

// A dot at the start is no extension, and neither is a very long ending, so the insert goes last
// there. When space runs out the stem is cut: 100 - 4 - 4 leaves 92 of the 98 letters. With limit
// 11, 3 bytes are left for two-byte characters, so one stays and the name has 10 bytes.
TEST(LocalNames, InsertBeforeTheExtensionWithinTheLimit) {
    struct Case {
        std::string name, insert;
        size_t limit;
        bool utf8;
        std::string result;
    } cases[] = {
        {"Duplicate.txt", " (2)", 255, true, "Duplicate (2).txt"},
        {"Duplicate", " (2)", 255, true, "Duplicate (2)"},
        {".bashrc", " (2)", 255, true, ".bashrc (2)"},
        {"archive.tar.gz", " (3)", 255, true, "archive.tar (3).gz"},
        {"x.a-very-long-extension-indeed", " (2)", 255, true, "x.a-very-long-extension-indeed (2)"},
        {std::string(98, 'a') + ".txt", " (2)", 100, false, std::string(92, 'a') + " (2).txt"},
        {"\xC3\xA9\xC3\xA9.txt", " (2)", 11, true, "\xC3\xA9 (2).txt"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9.txt", " (2)", 11, true, "\xC3\xA9 (2).txt"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.result, insertBeforeExtension(c.name, c.insert, c.limit, c.utf8)) << c.name;
}

// Goes from the default formats through changed settings to the choice among the links a document
// offers.
TEST(ExportFormats, KindsLinksAndSetting) {
    ExportFormats formats;
    struct Kind {
        const char* mimeType;
        const char* format;
    } kinds[] = {{"application/vnd.google-apps.document", "docx"},
                 {"application/vnd.google-apps.spreadsheet", "xlsx"},
                 {"application/vnd.google-apps.presentation", "pptx"},
                 {"application/vnd.google-apps.drawing", "svg"},
                 {"application/vnd.google-apps.form", "pdf"},
                 {"text/plain", "pdf"}};
    for (const Kind& k : kinds) EXPECT_EQ(k.format, formats.forType(k.mimeType)) << k.mimeType;
    std::string error;
    // A setting changes the kinds it names and leaves the rest: spreadsheets keep xlsx, while a
    // type with no kind of its own now takes the "other" format.
    EXPECT_TRUE(formats.set({"document=odt", "other=html"}, error));
    EXPECT_EQ("odt", formats.forType("application/vnd.google-apps.document"));
    EXPECT_EQ("xlsx", formats.forType("application/vnd.google-apps.spreadsheet"));
    EXPECT_EQ("html", formats.forType("application/vnd.google-apps.script"));
    EXPECT_FALSE(formats.set({"sheet=csv"}, error));
    // The message must quote the rejected entry, so the user can see which part of the setting is
    // wrong.
    EXPECT_NE(std::string::npos, error.find("sheet=csv"));
    EXPECT_FALSE(formats.set({"document"}, error));

    // The format is found in the query, whether last or followed by '&', or in the path behind
    // "/export/", where the query that follows must not be taken along.
    EXPECT_EQ("docx", exportFormatOf(cString("https://h/Export?id=1&exportFormat=docx")));
    EXPECT_EQ("csv", exportFormatOf(cString("https://h/Export?exportFormat=csv&gid=0")));
    EXPECT_EQ("svg", exportFormatOf(cString("https://h/drawings/d/1/export/svg?id=1")));
    cArray<cString> links;
    // The answer is an index into the list, so with no links at all it has to be -1, as 0 would be
    // a valid choice.
    EXPECT_EQ(-1, chooseExportLink(links, "docx"));
    links.add(cString("https://h/E?exportFormat=rtf"));
    links.add(cString("https://h/E?exportFormat=pdf"));
    links.add(cString("https://h/E?exportFormat=docx"));
    EXPECT_EQ(2, chooseExportLink(links, "docx"));
    EXPECT_EQ(1, chooseExportLink(links, "pptx")) << "pdf when the format is not offered";
    links.removeAt(1);
    EXPECT_EQ(0, chooseExportLink(links, "pptx")) << "else the first link";
}

// What stat shows: folders 755, documents 444 whatever their bits, files 755
// with the owner's execute bit kept and 644 without, and no write bit where
// the account may not write; sizes and blocks up to
// the largest size without overflow, no blocks for a document not exported
// yet; the owner given; the time to the millisecond.
TEST(StatFill, ModesSizesBlocksOwnerAndTime) {
    // The protection bits deny when set: FIBF_EXECUTE takes the x bit away, and 0 leaves 0755.
    // Blocks are units of 512 rounded up, so 513 bytes take 2. The largest size is 511 above a
    // multiple of 512; adding 511 before dividing would overflow, and the expected value is the
    // quotient plus one.
    struct Case {
        const char* name;
        LONG type;
        int64_t size;
        ULONG protection, flags;
        mode_t mode;
        off_t shownSize;
        blkcnt_t blocks;
    } cases[] = {
        {"folder", ST_USERDIR, -1, 0, 0, S_IFDIR | 0755, 0, 0},
        {"folder the account may not add to", ST_USERDIR, -1, FIBF_WRITE, 0, S_IFDIR | 0555, 0, 0},
        {"file the account may only read", ST_FILE, 10, FIBF_WRITE | FIBF_EXECUTE, 0,
         S_IFREG | 0444, 10, 1},
        {"file with its x bit", ST_FILE, 1000, 0, 0, S_IFREG | 0755, 1000, 2},
        {"file without", ST_FILE, 512, FIBF_EXECUTE, 0, S_IFREG | 0644, 512, 1},
        {"empty file", ST_FILE, 0, FIBF_EXECUTE, 0, S_IFREG | 0644, 0, 0},
        {"document", ST_FILE, 513, 0, EXDF_DOCUMENT, S_IFREG | 0444, 513, 2},
        {"document not exported yet", ST_FILE, -1, FIBF_EXECUTE, EXDF_DOCUMENT, S_IFREG | 0444,
         kUnknownDocumentSize, 0},
        {"the largest size", ST_FILE, INT64_MAX, FIBF_EXECUTE, 0, S_IFREG | 0644, INT64_MAX,
         INT64_MAX / 512 + 1},
    };
    const auto when = std::chrono::seconds(1557126489) + std::chrono::milliseconds(981);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExamineData exd;
        exd.exd_Type = c.type;
        exd.exd_FileSize = c.size;
        exd.exd_Protection = c.protection;
        exd.exd_Flags = c.flags;
        exd.exd_Date =
            DateStampFromUnix(std::chrono::duration_cast<std::chrono::microseconds>(when));
        // The stamp's ticks are 20 ms long and can hold .980 at best, so the exact milliseconds
        // travel in a field of their own, and st_mtim must show 981.
        exd.exd_DateMillis = 981;
        // Left uninitialised, so the values checked below have to come from FillStat.
        struct stat st;
        FillStat(exd, 1234, 5678, &st);
        EXPECT_EQ(c.mode, st.st_mode);
        EXPECT_EQ(c.shownSize, st.st_size);
        EXPECT_EQ(c.blocks, st.st_blocks);
        EXPECT_EQ(1234u, st.st_uid);
        EXPECT_EQ(5678u, st.st_gid);
        EXPECT_EQ(1557126489, st.st_mtim.tv_sec);
        EXPECT_EQ(981000000, st.st_mtim.tv_nsec);
    }
}

} // namespace
