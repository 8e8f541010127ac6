// The JSON texts of the service's replies: string escapes both ways, the strict
// reader, and what a listing page and a file resource must hold.
#include "backend/json_reader.h"
#include "backend/json_text.h"
#include "backend/listing_page.h"
#include "backend/server_numbers.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(JsonStrings, EveryEscapeDecodesToItsCharacter) {
    struct Case {
        const char* json; // a whole string, quotes included
        std::string text;
    } cases[] = {
        {R"("a\"b")", "a\"b"},
        {R"("a\\b")", "a\\b"},
        {R"("a\/b")", "a/b"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("x\u0001y")", "x\x01y"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("caf\u00e9 \u00E9")", "caf\xc3\xa9 \xc3\xa9"},
        {R"("\u65e5\u672c")", "\xe6\x97\xa5\xe6\x9c\xac"},
        {R"("smile\ud83d\ude00")", "smile\xf0\x9f\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
        {"\"raw \xf0\x9f\x98\x80 \xc3\xa9\"", "raw \xf0\x9f\x98\x80 \xc3\xa9"},
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The four extra characters show that decoding stops at the closing quote instead of
        // running to the end of the buffer. For the empty string the input is six characters long
        // and the position must end at 2.
        std::string json = std::string(c.json) + "tail";
        size_t at = 0;
        std::string out;
        ASSERT_TRUE(decodeJsonString(json, at, out));
        EXPECT_EQ(c.text, out);
        EXPECT_EQ(json.size() - 4, at) << "just past the closing quote";
    }
}

TEST(JsonStrings, BrokenStringsAreRefused) {
    const char* cases[] = {
        R"("cut)",           R"("a\x")",
        R"("\u12")",         R"("\u12g4")",
        R"("\ud83d")",       R"("\ud83dx")",
        R"("\ud83d\u0041")", R"("\ude00\ud83d")",
        "\"tab\there\"",     "\"nl\nhere\"",
        "\"\xc0\xaf\"",      "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",  "\"\xf4\x90\x80\x80\"",
        "\"\xff\"",          "\"\xc3\"",
        R"(x"a")",           R"("a\)",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        size_t at = 0;
        std::string out;
        EXPECT_FALSE(decodeJsonString(json, at, out));
    }
}

TEST(JsonStrings, TitlesAreWrittenSoTheyReadBackExactly) {
    struct Case {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\" \\ /", R"(say \"hi\" \\ /)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {"a\x01\x1f\x7f", "a\\u0001\\u001f\x7f"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.json, encodeJsonString(c.text));
        // The encoder returns the body without quotes, so a caller must add them before the text
        // is a JSON string that the decoder accepts.
        std::string quoted = "\"" + encodeJsonString(c.text) + "\"";
        size_t at = 0;
        std::string back;
        ASSERT_TRUE(decodeJsonString(quoted, at, back));
        EXPECT_EQ(c.text, back);
    }
}

// One value, with optional whitespace around it, must make up the whole text. A second value, a
// trailing comma, a leading zero or a byte order mark refuses it, while a bare number or string at
// the top level is fine.
TEST(JsonReader, AcceptsCompleteTextsOnly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a": [1, -2.5e3, "x", true, false, null, {}], "b": {}})", true},
        {" \r\n\t[] \n", true},
        {"0", true},
        {R"("only a string")", true},
        {R"({"a": 1)", false},
        {R"({"a": [1, 2)", false},
        {R"({"a": 1,})", false},
        {R"([1,])", false},
        {R"({"a" 1})", false},
        {R"({a: 1})", false},
        {"{} {}", false},
        {"", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"1e", false},
        {"tru", false},
        {"nul", false},
        {R"({"a": "cut)", false},
        {"[\"\\u00\"]", false},
        {"\xef\xbb\xbf{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue v;
        std::string error;
        EXPECT_EQ(c.ok, readJson(c.text, v, error)) << error;
        // The message is part of the contract: empty after success, filled after every refusal in
        // the table.
        EXPECT_EQ(c.ok, error.empty());
    }
    JsonValue v;
    std::string error;
    // Numbers keep their spelling in the text field, so 12 reads back as the string "12". Looking
    // up a name that is absent gives a null pointer, which callers have to test before use.
    ASSERT_TRUE(readJson(R"({"k": "v", "n": 12, "k": "second"})", v, error));
    ASSERT_NE(nullptr, v.member("k"));
    EXPECT_EQ("v", v.member("k")->text) << "the first of two equal names";
    EXPECT_EQ("12", v.member("n")->text);
    EXPECT_EQ(nullptr, v.member("missing"));
    // Exactly kMaxJsonDepth nested arrays; with a limit of 3 this would be [[[]]]. That depth must
    // still parse, and one more pair of brackets must not.
    std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(readJson(deepest, v, error)) << error;
    EXPECT_FALSE(readJson("[" + deepest + "]", v, error)) << "nesting is bounded";
}

// Two kinds of damage are kept apart. A string that is well formed as JSON but holds a lone
// surrogate or invalid UTF-8 becomes a BadText value, and its neighbours stay readable. An unknown
// escape, short hex digits, a raw control byte or a missing quote refuses the whole text, even
// after a lone surrogate in the same string.
TEST(JsonReader, AStringThatIsNoUnicodeTextSpoilsOnlyItsOwnValue) {
    struct Case {
        const char* text;
        bool ok;
        // For refused rows this is a filler, since the loop moves on before looking at it.
        JsonValue::Type type; // of member "t"
    } cases[] = {
        {R"({"t": "a\ud800b", "u": "ok"})", true, JsonValue::Type::BadText},
        {R"({"t": "\udc00", "u": "ok"})", true, JsonValue::Type::BadText},
        {"{\"t\": \"\xff\", \"u\": \"ok\"}", true, JsonValue::Type::BadText},
        {R"({"t": "\ud83d\ude00", "u": "ok"})", true, JsonValue::Type::String},
        {R"({"t": "\ud800\q", "u": "ok"})", false, JsonValue::Type::Null},
        {R"({"t": "\ud8", "u": "ok"})", false, JsonValue::Type::Null},
        {"{\"t\": \"\xff\x01\", \"u\": \"ok\"}", false, JsonValue::Type::Null},
        {R"({"t": "\ud800)", false, JsonValue::Type::Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue v;
        std::string error;
        ASSERT_EQ(c.ok, readJson(c.text, v, error)) << error;
        if (!c.ok) continue;
        EXPECT_EQ(c.type, v.member("t")->type);
        // A BadText value carries no partial text, so the type is what tells it from a genuinely
        // empty string.
        if (c.type == JsonValue::Type::BadText) {
            EXPECT_EQ("", v.member("t")->text);
        }
        EXPECT_EQ("ok", v.member("u")->text);
    }
}

// A file resource in the service's member order, with one member replaced or
// taken out: replace "name" by "" to drop it.
std::string resource(const std::string& member = "", const std::string& value = "") {
    // The values are raw JSON, so strings bring their own quotes. With the default arguments no
    // name matches and the resource comes out whole; a name that is not in this list also changes
    // nothing.
    const std::pair<std::string, std::string> members[] = {
        {"kind", R"("drive#file")"},
        {"id", R"("F1")"},
        {"iconLink", R"("https://h/icon")"},
        {"title", R"("a\nb.txt")"},
        {"mimeType", R"("text/plain")"},
        {"labels", R"({"trashed": false})"},
        {"modifiedDate", R"("2018-01-14T12:34:56.789Z")"},
        {"parents",
         R"([{"id": "P9", "parentLink": "https://h/drive/v2/files/P9", "isRoot": false}])"},
        {"downloadUrl", R"("https://h/d/F1")"},
        {"fileSize", R"("42")"},
    };
    std::string out = "{";
    for (const auto& [name, text] : members) {
        if (name == member && value.empty()) continue;
        // A size above 1 means a member already follows the brace. This keeps the commas right
        // even when the first member, kind, is dropped.
        if (out.size() > 1) out += ",\n ";
        out += "\"" + name + "\": " + (name == member ? value : text);
    }
    return out + "}";
}

TEST(DriveItems, WhatTheVolumeNeedsIsCheckedMemberByMember) {
    // A refused entry is named by its id (and title, quoted, control bytes
    // escaped) where it has them, with what is wrong with it.
    const std::string named = R"(entry F1 ("a\x0Ab.txt"): )";
    // Each row changes one member of an otherwise good resource, so the outcome can be put down to
    // that member. The refusal texts are compared word for word, and rewording a message means
    // changing this table.
    struct Case {
        const char* member;
        const char* value; // "" drops the member
        bool kept;
        // The size may come as a string or a bare number, and a missing one counts as 0. The limit
        // itself, 1125899906842624 or 2 to the 50th, is accepted and one more is refused. The rows
        // with 2 to the 63rd and with twenty nines must give the same "beyond" message, so too
        // large a value may not wrap round to a negative or small one.
        int64_t size;
        // Taken from the parent's id, or without one from the last segment of parentLink:
        // .../files/Q1 gives Q1. It is empty when there is no parent, when the link yields no id,
        // and when isRoot is true, even if an id is present.
        const char* parent;
        std::string why; // of a refused one
    } cases[] = {
        {"", "", true, 42, "P9", ""},
        {"iconLink", "", true, 42, "P9", ""},
        {"modifiedDate", "", true, 42, "P9", ""},
        {"downloadUrl", "", true, 42, "P9", ""},
        {"labels", "", true, 42, "P9", ""},
        {"fileSize", "", true, 0, "P9", ""},
        {"fileSize", "42", true, 42, "P9", ""},
        {"fileSize", R"("1125899906842624")", true, kLargestFileSize, "P9", ""},
        {"parents", "", true, 42, "", ""},
        {"parents", "[]", true, 42, "", ""},
        {"parents", R"([{"parentLink": "https://h/drive/v2/files/Q1", "isRoot": false}])", true, 42,
         "Q1", ""},
        {"parents", R"([{"id": "R", "isRoot": true}])", true, 42, "", ""},
        {"parents", R"([{"isRoot": false, "parentLink": "/"}])", true, 42, "", ""},
        {"id", "", false, 0, "", "an entry without a usable id"},
        {"id", R"("")", false, 0, "", "an entry without a usable id"},
        {"id", R"("a'b")", false, 0, "", "an entry whose id holds unexpected characters"},
        {"id", "7", false, 0, "", "an entry without a usable id"},
        {"kind", R"("drive#parentReference")", false, 0, "", named + "not a file resource"},
        {"title", "", false, 0, "", "entry F1: it has no title"},
        {"title", R"("a\u0000b")", false, 0, "",
         R"(entry F1 ("a\x00b"): its title holds a zero byte)"},
        {"title", "null", false, 0, "", "entry F1: member title is null, not a string"},
        {"mimeType", "", false, 0, "", named + "it has no MIME type"},
        {"fileSize", R"("-5")", false, 0, "", named + R"(its fileSize "-5" is negative)"},
        {"fileSize", "-5", false, 0, "", named + R"(its fileSize "-5" is negative)"},
        {"fileSize", R"("12abc")", false, 0, "",
         named + R"(its fileSize "12abc" is no whole number)"},
        {"fileSize", R"("")", false, 0, "", named + R"(its fileSize "" is no whole number)"},
        {"fileSize", "1.5", false, 0, "", named + R"(its fileSize "1.5" is no whole number)"},
        {"fileSize", "true", false, 0, "", named + "its fileSize is a boolean, not a number"},
        {"fileSize", R"("1125899906842625")", false, 0, "",
         named + R"(its fileSize "1125899906842625" is beyond 1125899906842624 bytes)"},
        {"fileSize", R"("9223372036854775808")", false, 0, "",
         named + R"(its fileSize "9223372036854775808" is beyond 1125899906842624 bytes)"},
        {"fileSize", R"("99999999999999999999")", false, 0, "",
         named + R"(its fileSize "99999999999999999999" is beyond 1125899906842624 bytes)"},
        {"downloadUrl", "{}", false, 0, "",
         named + "member downloadUrl is an object, not a string"},
        {"parents", R"({"id": "P9"})", false, 0, "", named + "member parents of the wrong type"},
        {"parents", R"([{"id": "P9", "isRoot": "no"}])", false, 0, "",
         named + "member parents of the wrong type"},
        {"labels", R"({"trashed": 1})", false, 0, "", named + "member labels of the wrong type"},
    };
    for (const Case& c : cases) {
        std::string text = resource(c.member, c.value);
        SCOPED_TRACE(text);
        JsonValue v;
        std::string error, why;
        // Refused rows are valid JSON too, so a refusal below comes from readDriveItem and not
        // from the parser.
        ASSERT_TRUE(readJson(text, v, error)) << error;
        DriveItem item;
        EXPECT_EQ(c.kept, readDriveItem(v, item, why)) << why;
        // Kept rows expect an empty reason, so success must leave it untouched or clear it.
        EXPECT_EQ(c.why, why);
        if (!c.kept) continue;
        EXPECT_EQ("F1", item.id);
        EXPECT_EQ("a\nb.txt", item.title) << "escapes decoded";
        EXPECT_EQ(c.size, item.fileSize);
        EXPECT_EQ(c.parent, item.parentId);
    }
    // An empty title is a title: the volume names the entry itself.
    JsonValue v;
    std::string error, why;
    // The value passed is two quote characters, an empty JSON string; an empty std::string would
    // drop the member and test a missing title instead.
    ASSERT_TRUE(readJson(resource("title", R"("")"), v, error)) << error;
    DriveItem item;
    EXPECT_TRUE(readDriveItem(v, item, why)) << why;
    EXPECT_EQ("", item.title);
}

// Damage to the page itself refuses all of it, while a bad entry inside a sound page is skipped
// with a reason. A missing kind is tolerated if items is there and no error member is, and a
// missing items is tolerated if the kind is right; with both missing the reply is refused.
TEST(ListingPages, APageIsACompleteFileListOrNothing) {
    std::string good = resource(), noIcon = resource("iconLink"),
                negative = resource("fileSize", R"("-5")"),
                zeroByte = resource("title", R"("a\u0000b")");
    struct Case {
        const char* name;
        std::string text;
        // The row cut in half ends two characters into its second entry: 37 characters of prefix,
        // the first entry, a comma and two more. The complete first entry must not be returned, or
        // a truncated reply would pass for a short listing.
        bool ok;
        size_t items, skipped;
        // An empty token marks the last page. The number of items does not, as the row with no
        // items and the token T3 shows.
        const char* next;
    } cases[] = {
        {"two items and a next page",
         R"({"kind": "drive#fileList", "nextPageToken": "T2", "items": [)" + good + "," + noIcon +
             "]}",
         true, 2, 0, "T2"},
        {"the last page", R"({"kind": "drive#fileList", "items": [)" + good + "]}", true, 1, 0, ""},
        {"an empty page before the end",
         R"({"kind": "drive#fileList", "nextPageToken": "T3", "items": []})", true, 0, 0, "T3"},
        {"no items member", R"({"kind": "drive#fileList"})", true, 0, 0, ""},
        {"bad entries are left out one by one",
         R"({"kind": "drive#fileList", "items": [)" + good + "," + negative + "," + zeroByte +
             ", 7]}",
         true, 1, 3, ""},
        {"cut in half",
         (R"({"kind": "drive#fileList", "items": [)" + good + "," + good + "]}")
             .substr(0, good.size() + 40),
         false, 0, 0, ""},
        {"items not a list", R"({"kind": "drive#fileList", "items": {"a": 1}})", false, 0, 0, ""},
        {"items a string", R"({"kind": "drive#fileList", "items": "x"})", false, 0, 0, ""},
        {"no kind", R"({"items": []})", true, 0, 0, ""},
        {"no kind and no items", R"({})", false, 0, 0, ""},
        {"no kind but an error", R"({"items": [], "error": {"code": 500}})", false, 0, 0, ""},
        {"another kind", R"({"kind": "drive#changeList", "items": []})", false, 0, 0, ""},
        {"an error reply", R"({"error": {"code": 500, "message": "backendError"}})", false, 0, 0,
         ""},
        {"a page token that is no string",
         R"({"kind": "drive#fileList", "nextPageToken": 5, "items": []})", false, 0, 0, ""},
        {"a list, not an object", "[]", false, 0, 0, ""},
        {"empty", "", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListingPage page;
        std::string error;
        EXPECT_EQ(c.ok, readListingPage(c.text, page, error)) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(c.items, page.items.size());
        EXPECT_EQ(c.skipped, page.skipped.size());
        EXPECT_EQ(c.next, page.nextPageToken);
    }
    // A refused entry is named by its id where it has one, else by its place.
    ListingPage page;
    std::string error;
    // Index 4 is the row with the bad entries, so a row added above it in the table shifts this
    // index.
    ASSERT_TRUE(readListingPage(cases[4].text, page, error));
    ASSERT_EQ(3u, page.skipped.size());
    EXPECT_EQ(R"(entry F1 ("a\x0Ab.txt"): its fileSize "-5" is negative)", page.skipped[0]);
    // Places count from 1 and include the entries that were kept: the bare 7 is the fourth item of
    // the page but the third one skipped.
    EXPECT_EQ("item 4 of the page: an entry that is not an object", page.skipped[2]);
}

} // namespace
