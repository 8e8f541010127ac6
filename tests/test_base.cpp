// Shared types and the pure helpers: strings, arrays, the byte buffer, numbers
// and dates, the JSON scanners, URL encoding, code pages, and the bridge's
// mapping tables.
#include "backend/buffer.h"
#include "backend/json_scanner.h"
#include "backend/url_encoding.h"
#include "base/carray.h"
#include "base/cstring.h"
#include "base/utf8.h"
#include "fuse/errno_map.h"
#include "fuse/name_mapping.h"
#include "support/character_set.h"
#include "support/control_files.h"
#include "support/dates.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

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
    s = s.c_str() + 1; // assigning part of itself
    EXPECT_STREQ("bxy", s.c_str());
}

TEST(CString, SameTextNeedsEqualBytesAndLengths) {
    cString a("Readme"), b("Readme"), c("readme"), empty1, empty2("");
    EXPECT_TRUE(a.sameText(b));
    EXPECT_FALSE(a.sameText(c));
    EXPECT_TRUE(empty1.sameText(empty2));
    EXPECT_FALSE(a.sameText("Read"));
}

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
    EXPECT_EQ(27u, capacities[2]);
    uint32_t last = capacities.back();
    EXPECT_GT(last, 600u);
    a.removeAt(0);
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(599u, a.count());
    cArray<cString> texts;
    for (int i = 0; i < 20; ++i) texts.add(cString(std::to_string(i).c_str()));
    EXPECT_STREQ("19", texts[19].c_str());
}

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
        size_t n = encodeUtf8(c.codePoint, out);
        EXPECT_EQ(std::string(c.bytes), std::string(out, n)) << std::hex << c.codePoint;
    }
}

TEST(Buffer, PiecesAcrossChunksReadBackTheSame) {
    std::vector<uint8_t> data(3 * kChunkSize + 1234);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    for (uint32_t piece : {static_cast<uint32_t>(data.size()), 32768u, 4096u, 1000u}) {
        SCOPED_TRACE(piece);
        cBuffer b;
        for (size_t at = 0; at < data.size(); at += piece)
            ASSERT_TRUE(b.write(data.data() + at, std::min<uint32_t>(piece, data.size() - at)));
        b.size = static_cast<int32_t>(data.size());
        EXPECT_EQ(4u, b.chunks.count());
        b.position = 0;
        std::vector<uint8_t> back(data.size() + 10);
        EXPECT_EQ(data.size(), b.read(back.data(), static_cast<uint32_t>(back.size())));
        back.resize(data.size());
        EXPECT_EQ(data, back);
        EXPECT_EQ(0u, b.read(back.data(), 1)) << "at the end";
    }
    cBuffer one;
    std::vector<uint8_t> chunk(kChunkSize, 1);
    EXPECT_TRUE(one.write(nullptr, 0));
    EXPECT_TRUE(one.write(chunk.data(), kChunkSize));
    EXPECT_EQ(1u, one.chunks.count());
}

TEST(Numbers, DecimalParsers) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"1234", 1234}, {"-17", -17}, {"12a", 12}, {"-", 0},
                 {"", 0},        {" 5", 0},    {"+5", 0},   {"2147483648", INT32_MIN}};
    for (const Case& c : cases) EXPECT_EQ(c.value, parseDecimal32(c.text)) << c.text;
    EXPECT_EQ(16106127360LL, parseDecimal64("16106127360"));
}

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
    for (const char* bad :
         {"2018-13-01T00:00:00Z", "2018-00-01T00:00:00Z", "2018-01-0", "garbage-text-of-19+"}) {
        DateStamp d{7, 8, 9};
        EXPECT_FALSE(parseDate(bad, &d)) << bad;
        EXPECT_EQ(7, d.ds_Days) << "left to the caller";
    }
}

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
    jsonString(c, "\"title\":", s);
    EXPECT_STREQ("say \"hi\" \xc3\xa9/x\n\xf0\x9f\x98\x80", s.c_str()) << "every escape decoded";
    int32_t n = 0;
    jsonInt(c, "\"fileSize\":", n);
    EXPECT_EQ(1234, n);
    jsonInt(c, "\"expires_in\":", n);
    EXPECT_EQ(3599, n);
    bool b = false;
    jsonBool(c, "\"isRoot\":", b);
    EXPECT_TRUE(b);
    cArray<cString> links;
    jsonLinks(c, "\"exportLinks\":", links);
    ASSERT_EQ(2u, links.count());
    EXPECT_STREQ("A", links[0].c_str());
    EXPECT_STREQ("B", links[1].c_str());
    jsonString(c, "\"missing\":", s);
    EXPECT_EQ(0, *c) << "a missing key leaves the cursor on the zero";
    jsonString(c, "\"after\":", s);
    EXPECT_STREQ("", s.c_str());
    const char* tight = "\"kind\":\"drive#file\"";
    jsonString(tight, "\"kind\":", s);
    EXPECT_STREQ("", s.c_str()) << "no space after the colon";
    const char* token = "abc+/=\"rest";
    readToken(token, s, '"');
    EXPECT_STREQ("abc+/=", s.c_str());
    EXPECT_STREQ("rest", token);
}

TEST(UrlEncoding, ReservedCharactersAreEncoded) {
    EXPECT_EQ("4%2Fab%2Bc%3D%26d", percentEncode("4/ab+c=&d"));
    EXPECT_EQ("a-b.c_d~e", percentEncode("a-b.c_d~e"));
    EXPECT_EQ("%27root%27%20x", percentEncode("'root' x"));
}

class CodePages : public ::testing::Test {
  protected:
    void SetUp() override {
        h.codePageDir = dir.path().c_str();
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

TEST_F(CodePages, ConversionsWithAndWithoutATable) {
    h.nameSubstitutions = ":|";
    EXPECT_EQ("\xDCr\xFCn", toLocal("\xC3\x9Cr\xC3\xBCn"));
    EXPECT_EQ("\xC3\x9Cr\xC3\xBCn", toUtf8("\xDCr\xFCn"));
    EXPECT_EQ("a|b", toLocal("a:b"));
    EXPECT_EQ("a|b", toUtf8("a|b"));
    EXPECT_EQ("x\x7Fy", toLocal("x\xF0\x9F\x98\x80y"));
    EXPECT_EQ(100u, toLocal(std::string(150, 'n')).size());
    EXPECT_EQ("a", toLocal("a\xE2\x82")) << "a sequence cut by the terminator stops there";

    h.loadCodePage("euro");
    ASSERT_EQ(1u, h.codePages.count());
    EXPECT_EQ(1u, h.codePages[0]->entries.count()) << "only 0x80 is stored";
    EXPECT_FALSE(h.selectCodePage("Euro"));
    EXPECT_TRUE(h.selectCodePage("euro"));
    EXPECT_EQ("\x80"
              "5",
              toLocal("\xE2\x82\xAC"
                      "5"));
    EXPECT_EQ("\xE2\x82\xAC"
              "5",
              toUtf8("\x80"
                     "5"));
    EXPECT_EQ("\x80", toLocal("\xC2\x80")) << "U+0080 has no entry and arrives as 0x80";

    h.loadCodePage("comments");
    EXPECT_TRUE(h.selectCodePage("comments"));
    EXPECT_EQ("\xDC", toLocal("\xC3\x9C"));
    h.loadCodePage("missing");
    EXPECT_EQ(2u, h.codePages.count());
}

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
                 {0, 0},
                 {12345, EIO}};
    for (const Case& c : cases) EXPECT_EQ(c.err, DosErrorToErrno(c.dos)) << c.dos;
}

TEST(NameMapping, ReversibleForNamesLinuxCannotCarry) {
    NameMapping names;
    ASSERT_TRUE(names.load(std::string(CIRRUSVOL_SOURCE_DIR) + "/data/codepages/windows-1250.txt"));
    struct Case {
        std::string local, host;
    } cases[] = {{"AC/DC", "AC\xE2\x88\x95"
                           "DC"},
                 {".", "\xE2\x80\xA4"},
                 {"..", "\xE2\x80\xA5"},
                 {"\x8Elu\x9Dou\xE8k\xFD", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"},
                 {"plain.txt", "plain.txt"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.host, names.toLinux(c.local));
        EXPECT_EQ(c.local, names.toLocal(c.host).value_or("<none>"));
    }
    EXPECT_FALSE(names.toLocal("\xE6\x97\xA5").has_value()) << "outside the code page";
    EXPECT_FALSE(names.toLocal("\xC3").has_value()) << "malformed UTF-8";
}

} // namespace
