// Changes made elsewhere, without a network: the change feed as read from reply
// texts, and change lists applied to a node pool, with the holders of what
// changed (open files, examine cursors) keeping what they use.
#include "backend/change_feed.h"
#include "backend/upload_queue.h"
#include "platform/bcpl_strings.h"
#include "support/file_reading.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "volume/file_handles.h"
#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/node_tree.h"
#include "volume/remote_changes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// --- the feed as read from reply texts ---

std::string file(const std::string& id, const std::string& more = "") {
    // more goes in before the closing brace, so it has to bring its own leading comma.
    return R"({"kind": "drive#file", "id": ")" + id +
           R"(", "title": "t", "mimeType": "text/plain")" + more + "}";
}

// rest brings its own leading comma too. Left empty, it makes a change that names a file id and
// nothing else, which is read as a file that is gone.
std::string change(const std::string& fileId, const std::string& rest) {
    return R"({"kind": "drive#change", "fileId": ")" + fileId + "\"" + rest + "}";
}

TEST(ChangeFeed, PagesAreReadWholeOrRefused) {
    // A page carries exactly one of these: the first while more pages follow, the second on the
    // last page, as the start for the next poll. A page with both or with neither is refused.
    const std::string next = R"("nextPageToken": "7")", start = R"("newStartPageToken": "9")";
    // There are two degrees of failure. A page with a wrong kind, wrong tokens, items that are no
    // list or broken JSON is refused whole, with an error. A single bad item on a good page is
    // only noted as skipped: if it still names its file id, the file counts as gone, and if it has
    // none, no change comes out of it.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string changes; // per change: fileId, '+' present or '-' gone, ';'
        std::string nextToken, startToken;
        // In the row without file ids, the object that lacks one and the bare 3 make 2, and the
        // change for b after them still comes through.
        size_t skipped;
    } cases[] = {
        {"a last page",
         R"({"kind": "drive#changeList", )" + start + R"(, "items": [)" +
             change("a", R"(, "deleted": false, "file": )" + file("a")) + "]}",
         true, "a+;", "", "9", 0},
        {"a page with more",
         R"({"kind": "drive#changeList", )" + next + R"(, "items": [)" +
             change("a", R"(, "deleted": true)") + "]}",
         true, "a-;", "7", "", 0},
        {"no items", R"({"kind": "drive#changeList", )" + start + "}", true, "", "", "9", 0},
        {"a trashed file is present",
         R"({"kind": "drive#changeList", )" + start + R"(, "items": [)" +
             change("a", R"(, "file": )" + file("a", R"(, "labels": {"trashed": true})")) + "]}",
         true, "a+;", "", "9", 0},
        {"no file is gone",
         R"({"kind": "drive#changeList", )" + start + R"(, "items": [)" + change("a", "") + "]}",
         true, "a-;", "", "9", 0},
        {"an unusable file is gone and named",
         R"({"kind": "drive#changeList", )" + start + R"(, "items": [)" +
             change("a", R"(, "file": {"kind": "drive#file", "id": "a"})") + "]}",
         true, "a-;", "", "9", 1},
        {"a file of another id is gone",
         R"({"kind": "drive#changeList", )" + start + R"(, "items": [)" +
             change("a", R"(, "file": )" + file("b")) + "]}",
         true, "a-;", "", "9", 1},
        {"an item without a file id is left out",
         R"({"kind": "drive#changeList", )" + start +
             R"(, "items": [{"kind": "drive#change"}, 3, )" + change("b", "") + "]}",
         true, "b-;", "", "9", 2},
        {"both tokens", R"({"kind": "drive#changeList", )" + next + ", " + start + "}", false, "",
         "", "", 0},
        {"no token", R"({"kind": "drive#changeList", "items": []})", false, "", "", "", 0},
        {"another kind", R"({"kind": "drive#fileList", )" + start + "}", false, "", "", "", 0},
        {"items not a list", R"({"kind": "drive#changeList", )" + start + R"(, "items": {}})",
         false, "", "", "", 0},
        {"cut short", R"({"kind": "drive#changeList", )" + start + R"(, "items": [)", false, "", "",
         "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePage page;
        std::string error;
        ASSERT_EQ(c.ok, readChangePage(c.text, page, error)) << error;
        // A refused page is judged by its error alone; the test does not rely on what page holds
        // then.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::string changes;
        for (const DriveChange& ch : page.changes)
            changes += ch.fileId + (ch.present ? "+" : "-") + ";";
        EXPECT_EQ(c.changes, changes);
        EXPECT_EQ(c.nextToken, page.nextPageToken);
        EXPECT_EQ(c.startToken, page.newStartPageToken);
        EXPECT_EQ(c.skipped, page.skipped.size());
    }
}

TEST(ChangeFeed, TheStartTokenIsAKindAndANonEmptyToken) {
    // The token has to be a string: "41" is accepted and the number 41 refused. An empty string is
    // no token either.
    struct Case {
        std::string text;
        const char* token; // nullptr: refused
    } cases[] = {
        {R"({"kind": "drive#startPageToken", "startPageToken": "41"})", "41"},
        {R"({"kind": "drive#startPageToken", "startPageToken": ""})", nullptr},
        {R"({"kind": "drive#startPageToken", "startPageToken": 41})", nullptr},
        {R"({"kind": "drive#about", "startPageToken": "41"})", nullptr},
        {R"({"kind": "drive#startPageToken")", nullptr},
    };
    for (const Case& c : cases) {
        std::string token, error;
        EXPECT_EQ(c.token != nullptr, readStartPageToken(c.text, token, error)) << c.text;
        // A refusal must leave token empty as well, so that a caller cannot go on with part of a
        // bad answer.
        EXPECT_EQ(c.token != nullptr ? c.token : "", token) << c.text;
    }
}

// --- change lists applied to a pool ---

// The pool: the root and Docs and Docs/Sub listed, Far not.
//   a.txt (3)  Docs/  in.txt (4)  Sub/  deep.txt (5)  Far/  b.txt (6)
const std::vector<TestBackend::Item> kDrive = {
    {"a", "a.txt", "", false, 3},          {"docs", "Docs", "", true, 0},
    {"in", "in.txt", "docs", false, 4},    {"sub", "Sub", "docs", true, 0},
    {"deep", "deep.txt", "sub", false, 5}, {"far", "Far", "", true, 0},
    {"b", "b.txt", "", false, 6},
};

// A back-end whose drive answers fetchItem from a table and which keeps its log.
class PoolBackend : public TestBackend {
  public:
    PoolBackend() {
        // items is static and so shared by all pools. Setting it back to the full drive undoes
        // what an earlier test moved around.
        items = kDrive;
        // spool is declared further down, but members are built before this body runs, so its path
        // is there to take.
        cacheFolder = spool.path();
        logSink = [this](const std::string& line) { log.push_back(line); };
        // Parents come before their children: Docs/Sub can be resolved only once Docs is listed.
        // Far is left out, so that the tests have a folder whose contents the pool does not know.
        for (const char* path : {"", "Docs", "Docs/Sub"}) ensureListed(*this, node(path));
    }
    // Counts and passes on. The constructor already causes listings, so tests set the count to 0
    // before the step they watch.
    bool listFolder(const cString& folderId) override {
        listings++;
        return TestBackend::listFolder(folderId);
    }
    // 1 means found, 0 no such file and -1 no answer. The last two have to stay apart: 0 makes a
    // reader's handle stale, while after -1 the handle stays good. Calls are counted even when the
    // drive does not answer.
    int fetchItem(const cString& id, DriveItem& item) override {
        fetches++;
        auto it = drive.find(id.c_str());
        if (!reachable) return -1;
        if (it == drive.end()) return 0;
        item = it->second;
        return 1;
    }

    TempDir spool; // where files being written are held
    // Null when nothing shows at path, which tests use to check that something is gone.
    CloudNode* node(const char* path) { return resolvePath(*this, path, nullptr).node; }
    bool logged(const std::string& text) const {
        for (const std::string& line : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::map<std::string, DriveItem> drive; // what fetchItem finds
    bool reachable = true;
    int fetches = 0;
    int listings = 0;
    std::vector<std::string> log;
};

// A file resource as the feed names it; parent "" is the root.
DriveItem item(const std::string& id, const std::string& title, const std::string& parent,
               int64_t size = 0, bool folder = false) {
    DriveItem i;
    i.id = id;
    i.title = title;
    // A folder is marked by its MIME type and by nothing else in this item.
    i.mimeType = folder ? "application/vnd.google-apps.folder" : "text/plain";
    i.fileSize = size;
    i.inRoot = parent.empty();
    i.parentId = parent;
    return i;
}

DriveChange present(DriveItem i) {
    DriveChange c;
    // The id is copied first, since the item is moved away further down.
    c.fileId = i.id;
    c.present = true;
    c.file = std::move(i);
    return c;
}

DriveChange trashed(DriveItem i) {
    // A trashed file still comes as present, with its resource attached, and only this mark says
    // that it should not show. A file deleted for good takes another path, through gone, and
    // carries no resource.
    i.trashed = true;
    return present(std::move(i));
}

DriveChange gone(const std::string& id) {
    // present and file stay as DriveChange sets them up, since the id is all that the feed gives
    // for a deleted file.
    DriveChange c;
    c.fileId = id;
    return c;
}

// What shows through the listed folders: "path size" lines in listing order.
std::string shown(PoolBackend& h, CloudNode* folder = nullptr, const std::string& prefix = "") {
    // Null stands for the root, because a default argument cannot refer to h.
    if (folder == nullptr) folder = &h.rootNode;
    std::string out;
    for (CloudNode* n = firstChild(h, folder); n != nullptr; n = nextSibling(h, n)) {
        std::string path = prefix + n->title.c_str();
        out += path + (n->isFolder ? "/" : " " + std::to_string(n->fileSize)) + "\n";
        // Goes down only into folders already listed, so looking at the pool causes no listing and
        // Far stays a single line.
        if (n->isFolder && n->listed) out += shown(h, n, path + "/");
    }
    return out;
}

// A dash means no place at all. The brackets keep that apart from an empty path, which would come
// out as [].
std::string text(const std::optional<ShownPath>& path) {
    if (!path) return "-";
    std::string out;
    for (const std::string& name : *path) out += (out.empty() ? "" : "/") + name;
    return "[" + out + "]";
}

// Seven lines for the seven nodes of the drive table, each folder followed by what lies below it
// if it is listed.
const std::string kBefore = "a.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\n"
                            "Far/\nb.txt 6\n";

TEST(RemoteChanges, EachKindOfChangeShowsAsAFreshListingWould) {
    // Size, date and checksum are set while name and parent stay the same, so the row that uses
    // this tests a change of content alone.
    DriveItem rewritten = item("a", "a.txt", "", 7);
    rewritten.modifiedDate = "2026-01-02T03:04:05.000Z";
    rewritten.md5Checksum = "0cc175b9c0f1b6a831c399e269772661";
    // Each row is one batch applied to a fresh pool. An empty touched means that nothing visible
    // changed, as for an echo or for a new file under Far. A batch that adds a file and then
    // deletes it reports both steps, though the pool ends as it began.
    struct Case {
        const char* name;
        std::vector<DriveChange> changes;
        std::string after;   // what shows afterwards
        std::string touched; // per shown change: before -> after
    } cases[] = {
        {"a new file in the root",
         {present(item("n", "new.txt", "", 9))},
         kBefore + "new.txt 9\n",
         "- -> [new.txt];"},
        {"a new folder in a listed folder",
         {present(item("n", "New", "docs", 0, true))},
         "a.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nDocs/New/\nFar/\nb.txt "
         "6\n",
         "- -> [Docs/New];"},
        {"a new file in a folder not listed costs nothing",
         {present(item("n", "new.txt", "far", 9))},
         kBefore,
         ""},
        {"a new file nowhere to be seen",
         {present(item("n", "new.txt", "elsewhere", 9))},
         kBefore,
         ""},
        // Names stay distinct: what the changes bring gives way to what showed.
        {"a new file titled as one that shows",
         {present(item("n", "a.txt", "", 9))},
         kBefore + "a (2).txt 9\n",
         "- -> [a (2).txt];"},
        {"a rename onto a name that shows",
         {present(item("b", "a.txt", "", 6))},
         "a.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\na (2).txt 6\n",
         "[b.txt] -> [a (2).txt];"},
        // Nothing is left of it to number or to show (a test for the sanitizers).
        {"a file added and deleted in one batch",
         {present(item("n", "a.txt", "", 9)), gone("n")},
         kBefore,
         "- -> [a.txt];[a.txt] -> -;"},
        {"a rename",
         {present(item("a", "z.txt", "", 3))},
         "z.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\n",
         "[a.txt] -> [z.txt];"},
        // A moved object keeps its place in the pool's order, as it keeps its
        // place in the drive's order of creation.
        {"a move between listed folders",
         {present(item("a", "a.txt", "sub", 3))},
         "Docs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/a.txt 3\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\n",
         "[a.txt] -> [Docs/Sub/a.txt];"},
        {"a move into a folder not listed",
         {present(item("a", "a.txt", "far", 3))},
         "Docs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\n",
         "[a.txt] -> -;"},
        {"a folder not listed moves into a listed one",
         {present(item("far", "Far", "sub", 0, true))},
         "a.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/Far/\nDocs/Sub/deep.txt 5\nb.txt 6\n",
         "[Far] -> [Docs/Sub/Far];"},
        {"a trashed file",
         {trashed(item("a", "a.txt", "", 3))},
         "Docs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\n",
         "[a.txt] -> -;"},
        {"a deleted file",
         {gone("b")},
         "a.txt 3\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\n",
         "[b.txt] -> -;"},
        {"a trashed folder takes what lies below it",
         {trashed(item("docs", "Docs", "", 0, true))},
         "a.txt 3\nFar/\nb.txt 6\n",
         "[Docs] -> -;"},
        {"a folder moved out of sight takes what lies below it",
         {present(item("docs", "Docs", "far", 0, true))},
         "a.txt 3\nFar/\nb.txt 6\n",
         "[Docs] -> -;"},
        {"a rewritten file",
         {present(rewritten)},
         "a.txt 7\nDocs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\n",
         "[a.txt] -> [a.txt];"},
        {"the echo of what the pool holds already",
         {present(item("a", "a.txt", "", 3)), present(item("deep", "deep.txt", "sub", 5))},
         kBefore,
         ""},
        {"something trashed that never showed",
         {trashed(item("n", "n.txt", "", 1)), gone("m")},
         kBefore,
         ""},
        {"changes apply in feed order",
         {present(item("n", "new.txt", "", 1)), present(item("n", "renamed.txt", "docs", 1)),
          trashed(item("in", "in.txt", "docs", 4))},
         "a.txt 3\nDocs/\nDocs/Sub/\nDocs/Sub/deep.txt 5\nDocs/renamed.txt 1\nFar/\nb.txt 6\n",
         "- -> [new.txt];[new.txt] -> [Docs/renamed.txt];[Docs/in.txt] -> -;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolBackend h;
        // Fixes the starting point, so that a failure below is due to the changes and not to the
        // setup.
        ASSERT_EQ(kBefore, shown(h));
        h.listings = 0;
        std::vector<ShownChange> touched = applyDriveChanges(h, c.changes);
        EXPECT_EQ(c.after, shown(h));
        std::string t;
        for (const ShownChange& s : touched) t += text(s.before) + " -> " + text(s.after) + ";";
        EXPECT_EQ(c.touched, t);
        EXPECT_EQ(0, h.listings) << "a change never lists a folder";
        EXPECT_FALSE(nodeWithId(h, cString("far"))->listed) << "a folder not listed stays so";
        // shown gives one line per node and the root is not counted, so lines and nodes must
        // match. When Docs is trashed, three lines are left: in.txt, Sub and deep.txt have to
        // leave the pool with it, four of the seven nodes in all.
        EXPECT_EQ(static_cast<uint32_t>(std::count(c.after.begin(), c.after.end(), '\n')),
                  h.nodes.count())
            << "what no longer shows leaves the pool";
        // departed keeps nodes that no longer show but are still in use, and nobody holds one in
        // these rows.
        EXPECT_TRUE(h.departed.empty());
    }
}

TEST(RemoteChanges, ASetOfEqualNamesIsNamedAgainWhenItChanges) {
    PoolBackend h;
    // Makes a set of two equal titles: a keeps the plain name, and n, which came later, shows as a
    // (2).txt.
    std::vector<ShownChange> first = applyDriveChanges(h, {present(item("n", "a.txt", "", 9))});
    ASSERT_EQ(kBefore + "a (2).txt 9\n", shown(h));
    // The first of the set goes: the next one takes the name, as a fresh
    // listing would show it, and the kernel hears of both places.
    std::vector<ShownChange> second = applyDriveChanges(h, {gone("a")});
    EXPECT_EQ("Docs/\nDocs/in.txt 4\nDocs/Sub/\nDocs/Sub/deep.txt 5\nFar/\nb.txt 6\na.txt 9\n",
              shown(h));
    std::string t;
    for (const ShownChange& c : second) t += text(c.before) + " -> " + text(c.after) + ";";
    EXPECT_EQ("[a.txt] -> -;[a (2).txt] -> [a.txt];", t);
    // A change that leaves the set as it is keeps every name.
    applyDriveChanges(h, {present(item("n", "a.txt", "", 10))});
    EXPECT_EQ(h.node("a.txt"), nodeWithId(h, cString("n")));
    // A name given here (a document renamed without its export extension
    // shows otherwise than its title would) stays while only content or date
    // change, the feed's echo of the rename among them; a new title names it.
    CloudNode* n = nodeWithId(h, cString("n"));
    // Plays the part of a local rename. The title is set by hand, so the lower-case key and the
    // index have to be brought into step with it, as the next two lines do, before the node is
    // looked up by its new name.
    n->title = "given.txt";
    h.nameKey(n->title, n->lowerTitle);
    h.reindexNode(n);
    applyDriveChanges(h, {present(item("n", "a.txt", "", 11))});
    EXPECT_EQ(h.node("given.txt"), n);
    // What counts is whether the drive's own title changed. It sent a.txt again before, which left
    // given.txt alone, while c.txt is new and replaces the given name.
    applyDriveChanges(h, {present(item("n", "c.txt", "", 11))});
    EXPECT_EQ(h.node("c.txt"), n);
}

// --- holders of what changed ---

TaskCommand command(intptr_t arg1, intptr_t arg2 = 0, intptr_t arg3 = 0, const char* text = "") {
    // Commands carry their arguments as integers, pointers included, and a path as text. snprintf
    // cuts a path too long for the field and still ends it with a zero.
    TaskCommand cmd;
    std::snprintf(cmd.text, sizeof cmd.text, "%s", text);
    cmd.arg1 = arg1;
    cmd.arg2 = arg2;
    cmd.arg3 = arg3;
    return cmd;
}

// Opens path with action; the handle, or none.
cBuffer* open(PoolBackend& h, const char* path, LONG action, FileHandle& fh) {
    TaskCommand cmd = command(reinterpret_cast<intptr_t>(&fh), 0, action, path);
    volumeOpen(h, cmd);
    // The volume leaves its own handle in fh.fh_Arg1. The field is read only after a success, so a
    // refused open gives null whatever fh holds.
    return cmd.result == DOSTRUE ? reinterpret_cast<cBuffer*>(fh.fh_Arg1) : nullptr;
}

// Reads length bytes: the result, and the error when it failed.
std::pair<intptr_t, int32_t> read(PoolBackend& h, cBuffer* handle, int32_t length) {
    // The bytes themselves are thrown away, as callers look only at counts and errors. A count
    // below length means that the file ended: asking for 100 bytes of a 7-byte file gives 7.
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    TaskCommand cmd = command(reinterpret_cast<intptr_t>(handle),
                              reinterpret_cast<intptr_t>(buffer.data()), length);
    volumeRead(h, cmd);
    return {cmd.result, cmd.error};
}

void close(PoolBackend& h, cBuffer* handle) {
    TaskCommand cmd = command(reinterpret_cast<intptr_t>(handle));
    volumeClose(h, cmd);
}

// What a read gives once the content a handle began with can no longer be had. It is an error and
// not a count of 0, which a program would take for the end of the file.
const std::pair<intptr_t, int32_t> kStale = {-1, ERROR_OBJECT_NOT_FOUND};

TEST(RemoteChanges, AListingShowsWhatMovedThereBeforeAPollSaidSo) {
    PoolBackend h;
    FileHandle fh;
    cBuffer* a = open(h, "a.txt", ACTION_FINDINPUT, fh);
    ASSERT_TRUE(a);
    // Moved on the drive into Far, which is listed before any poll.
    TestBackend::items[0].parent = "far";
    TestBackend::items[3].parent = "far";
    h.listings = 0;
    // The listing brings ids that the pool already knows from other folders. They have to leave
    // their old places, or a.txt and Sub would show twice.
    ASSERT_TRUE(ensureListed(h, h.node("Far")));
    EXPECT_EQ("Docs/\nDocs/in.txt 4\nFar/\nFar/a.txt 3\nFar/Sub/\nFar/Sub/deep.txt 5\nb.txt 6\n",
              shown(h));
    EXPECT_EQ(1, h.listings) << "Sub keeps what the pool holds below it";
    EXPECT_EQ(1u, h.departed.size()) << "the open a.txt stays for its reader";
    // The node that this handle reads has left the tree, but the handle still leads to it and
    // gives all 3 bytes.
    EXPECT_EQ(3, read(h, a, 3).first);
    close(h, a);
}

TEST(RemoteChanges, AReaderGetsTheContentItBeganWithOrAnError) {
    PoolBackend h;
    // Two handles on one file, told apart by whether they have read anything before the rewrite
    // arrives.
    FileHandle reading, notYet;
    cBuffer* r = open(h, "a.txt", ACTION_FINDINPUT, reading);
    cBuffer* n = open(h, "a.txt", ACTION_FINDINPUT, notYet);
    ASSERT_TRUE(r && n);
    // From this byte on, r is bound to the old content.
    EXPECT_EQ(1, read(h, r, 1).first);
    DriveItem rewritten = item("a", "a.txt", "", 7);
    rewritten.md5Checksum = "new";
    applyDriveChanges(h, {present(rewritten)});
    // Two of the old 3 bytes were still to come, but a download now would bring bytes of the
    // 7-byte file, so the read fails.
    EXPECT_EQ(kStale, read(h, r, 2)) << "bytes of the new content never follow the old";
    EXPECT_TRUE(h.logged("'a.txt' changed on the drive while open here"));
    EXPECT_EQ(7, read(h, n, 100).first) << "a handle that read nothing reads the new content";
    FileHandle after;
    cBuffer* a = open(h, "a.txt", ACTION_FINDINPUT, after);
    ASSERT_TRUE(a);
    EXPECT_EQ(7, read(h, a, 100).first);
    // No handle here needed a second download. It is a second one by the same handle that asks the
    // drive first, as the next test shows.
    EXPECT_EQ(0, h.fetches) << "one download each: nothing to compare";
    for (cBuffer* handle : {r, n, a}) close(h, handle);
}

TEST(RemoteChanges, EveryDownloadAfterTheFirstIsVouchedForByTheDrive) {
    PoolBackend h;
    // Same title, parent and size as in the pool, so a comparison finds no change until the test
    // makes one.
    h.drive["b"] = item("b", "b.txt", "", 6);
    FileHandle fh;
    cBuffer* b = open(h, "b.txt", ACTION_FINDINPUT, fh);
    ASSERT_TRUE(b);
    EXPECT_EQ(2, read(h, b, 2).first);
    EXPECT_EQ(0, h.fetches) << "the first download needs no word from the drive";
    // A further download by the same handle could join new bytes to old ones, so the drive is
    // asked first whether the file is still the one begun.
    EXPECT_EQ(2, read(h, b, 2).first);
    EXPECT_EQ(1, h.fetches);
    // An unreachable drive says nothing about the file. The read fails with an error of its own,
    // and the handle is not marked stale, so a later read may try again.
    h.reachable = false;
    EXPECT_EQ((std::pair<intptr_t, int32_t>{-1, ERROR_DISK_NOT_VALIDATED}), read(h, b, 1))
        << "no answer: the read fails, the handle stays";
    EXPECT_FALSE(b->stale);
    h.reachable = true;
    // No change list has told the pool of this, so it is the comparison before the download that
    // has to find it.
    h.drive["b"].md5Checksum = "rewritten elsewhere, not yet polled";
    EXPECT_EQ(kStale, read(h, b, 1));
    EXPECT_TRUE(h.logged("'b.txt' changed on the drive while being read here"));
    EXPECT_EQ(kStale, read(h, b, 1)) << "and stays stale";
    close(h, b);

    // Opening again starts over: the new handle has read nothing, so its first read needs no
    // comparison and goes through even though the drive's checksum has changed.
    cBuffer* again = open(h, "b.txt", ACTION_FINDINPUT, fh);
    EXPECT_EQ(1, read(h, again, 1).first);
    // fetchItem answers 0 from now on. That makes the handle stale just as a changed checksum
    // does, but with a log line of its own.
    h.drive.erase("b");
    EXPECT_EQ(kStale, read(h, again, 1)) << "deleted for good";
    EXPECT_TRUE(h.logged("'b.txt' was deleted on the drive while being read here"));
    close(h, again);
}

TEST(RemoteChanges, WhatIsHeldHereStaysForItsHolderUntilLetGo) {
    PoolBackend h;
    FileHandle fh;
    cBuffer* a = open(h, "a.txt", ACTION_FINDINPUT, fh);
    ASSERT_TRUE(a);
    // The test has two kinds of holder, an open file on a.txt and a lock on the folder Docs.
    FileLock* docs = newLock(h, h.node("Docs"), SHARED_LOCK);
    uint32_t before = h.nodes.count();
    applyDriveChanges(
        h, {trashed(item("a", "a.txt", "", 3)), trashed(item("docs", "Docs", "", 0, true))});
    EXPECT_EQ("Far/\nb.txt 6\n", shown(h));
    EXPECT_EQ(nullptr, h.node("a.txt"));
    // A departed node is found neither by path nor by id, so a later change to the same id does
    // not reach it by that way.
    EXPECT_EQ(nullptr, nodeWithId(h, cString("a")));
    EXPECT_EQ(2u, h.departed.size());
    // Five nodes stopped showing. a.txt and Docs are held and still counted, while in.txt, Sub and
    // deep.txt are freed at once, which takes the count from 7 to 4.
    EXPECT_EQ(before - 3, h.nodes.count()) << "what nobody held below Docs is gone";
    EXPECT_TRUE(h.logged("'a.txt' left the drive's listed folders"));
    EXPECT_FALSE(h.logged("'Docs' left")) << "a lock alone is no open file";
    EXPECT_EQ(3, read(h, a, 3).first) << "the open file still reads";
    // The changes apply in order, so Docs, trashed second, is at index 1, and the lock still leads
    // to that same node.
    EXPECT_EQ(h.departed[1], nodeOfLock(h, reinterpret_cast<intptr_t>(docs)));

    // Frees only nodes that nobody holds any more, so a call made too early changes nothing.
    releaseDeparted(h);
    EXPECT_EQ(2u, h.departed.size()) << "both still held";
    close(h, a);
    // departed[1] is still Docs, because the call above removed nothing.
    releaseLock(h, h.departed[1], docs);
    releaseDeparted(h);
    EXPECT_TRUE(h.departed.empty());
    EXPECT_EQ(before - 5, h.nodes.count());
}

TEST(RemoteChanges, ALocalWriteWinsOverARemoteRewriteAndTheLogSaysSo) {
    PoolBackend h;
    FileHandle fh;
    cBuffer* w = open(h, "Docs/in.txt", ACTION_FINDOUTPUT, fh);
    ASSERT_TRUE(w);
    TaskCommand write =
        command(reinterpret_cast<intptr_t>(w), reinterpret_cast<intptr_t>("hello"), 5);
    volumeWrite(h, write);
    ASSERT_EQ(5, write.result);
    // One change with two parts, a new name and new content. The name is taken over, while the
    // content gives way to the write in progress.
    DriveItem remote = item("in", "renamed.txt", "docs", 100);
    remote.md5Checksum = "theirs";
    std::vector<ShownChange> touched = applyDriveChanges(h, {present(remote)});
    EXPECT_EQ(1u, touched.size()) << "the rename shows";
    // The message already uses the new name, so the rename is in place by the time the line is
    // logged.
    EXPECT_TRUE(h.logged("'renamed.txt' changed on the drive while it is being written here"));
    EXPECT_NE(100, h.node("Docs/renamed.txt")->fileSize) << "the remote size does not show";
    close(h, w);
    // Closing settles the size at the 5 bytes of hello and not at the 100 that the drive reported.
    EXPECT_EQ(5, h.node("Docs/renamed.txt")->fileSize) << "what was written here";
}

// The feed may name a file this volume makes before the upload making it has
// answered: until the volume takes that answer, such a change adds nothing
// (the node waiting for it takes the id then); a file made elsewhere shows.
TEST(RemoteChanges, AFileThisVolumeIsMakingShowsOnceThoughTheFeedNamesItFirst) {
    PoolBackend h;
    TempDir queued;
    std::mutex lock;
    std::condition_variable wake;
    // Both flags are guarded by lock. sending tells the test that the upload is under way, and
    // answer tells the upload to finish.
    bool sending = false, answer = false;
    UploadWork work;
    // The id is settled before the bytes are sent, as send finds it in order.newId. That is how
    // the feed can name the file while its upload still runs.
    work.takeId = [](HttpHandle&, cReplyText&, CloudFailure& failure) {
        failure = CloudFailure::None;
        return std::string("made");
    };
    work.send = [&](HttpHandle&, cReplyText&, const UploadOrder& order, const ContentSource&,
                    const std::function<void(int64_t)>&, const std::function<bool()>&,
                    const std::function<bool()>&, const std::function<void(const std::string&)>&) {
        std::unique_lock<std::mutex> guard(lock);
        sending = true;
        wake.notify_all();
        // Waiting gives up the lock, so the test can see sending and later set answer. Until then
        // the upload stays unfinished, which is the state the first check needs.
        wake.wait(guard, [&] { return answer; });
        UploadEnd end;
        end.ok = true;
        end.item.id = order.newId;
        return end;
    };
    // The handler's queue (the test back-end's own "uploads" records sends).
    std::unique_ptr<UploadQueue>& queue = static_cast<cCloudHandler&>(h).uploads;
    UploadJournal journal;
    std::string error;
    ASSERT_TRUE(journal.open(queued.path(), error)) << error;
    // The folder is new, so load finds no orders in it to resume, and the upload put below is the
    // only one in the queue.
    uint64_t next = 0;
    std::vector<std::string> lost;
    auto resumed = journal.load(next, lost);
    UploadQueueSettings settings;
    // With no delay and a single transfer, the sender can take up the order at once and there is
    // one upload to follow.
    settings.delaySeconds = 0;
    settings.transfers = 1;
    queue = std::make_unique<UploadQueue>(
        std::move(journal), resumed, settings, work, [] { return 1000.0; }, nullptr);
    uint64_t key = queue->newKey();
    // The data is written under its key before put, since the queue may start sending as soon as
    // it has the order.
    std::ofstream(queue->journal().dataPath(key)) << "new bytes";
    UploadOrder order;
    order.parentId = "root";
    order.title = "new.txt";
    ASSERT_TRUE(queue->put(key, order, "new.txt"));
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked before waiting, so a wake-up that came earlier is not lost.
        // Without one the wait is given up after 10 s.
        ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(10), [&] { return sending; }));
    }
    // This is the id that takeId gave, and 9 is the length of the data written above.
    const DriveChange made = present(item("made", "new.txt", "", 9));
    applyDriveChanges(h, {made});
    EXPECT_EQ(kBefore, shown(h)) << "while its upload is sent";
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = true;
        wake.notify_all();
    }
    // Polls for up to 10 s, 1000 times 10 ms. The size drops to 0 when the upload is over,
    // although its end has not been taken yet, and that gap is what the next check is about.
    for (int i = 0; i < 1000 && queue->size() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    applyDriveChanges(h, {made});
    EXPECT_EQ(kBefore, shown(h)) << "while its end waits to be taken";
    // Shows that only the id being made is held back, and not changes to other files that arrive
    // in the meantime.
    applyDriveChanges(h, {present(item("other", "other.txt", "", 2))});
    EXPECT_EQ(kBefore + "other.txt 2\n", shown(h)) << "a file made elsewhere shows";
    // The end was there and untaken during the checks above; this is the point at which the volume
    // takes the answer.
    EXPECT_EQ(1u, queue->takeEnded().size());
    // The queue belongs to h, which was declared first and so is destroyed last. It has to end
    // here, while the mutex, the flags and the folder that its sender uses still exist.
    queue.reset();
}

// Examines the folder at lock, then reads entries until none is left; after
// the first, runs between.
std::vector<std::string> enumerate(PoolBackend& h, FileLock* lock,
                                   const std::function<void()>& between) {
    // One block serves the whole enumeration. The later calls pass no lock, so it is this block
    // that ties them to the first one.
    FileInfoBlock fib;
    TaskCommand cmd = command(reinterpret_cast<intptr_t>(lock), reinterpret_cast<intptr_t>(&fib));
    cmd.arg3 = ACTION_EXAMINE_OBJECT;
    // This call describes the folder itself, so its answer is not collected as a name.
    volumeExamine(h, cmd);
    std::vector<std::string> names;
    for (;;) {
        cmd = command(0, reinterpret_cast<intptr_t>(&fib));
        cmd.arg3 = ACTION_EXAMINE_NEXT;
        volumeExamine(h, cmd);
        // The end of the folder and a failure look alike here, but a list cut short shows when the
        // caller compares the names.
        if (cmd.result != DOSTRUE) break;
        names.emplace_back(BcplChars(fib.fib_FileName));
        // Runs once, after the first name is out and before the second is asked for, so the change
        // hits the very entry that the enumeration would give next.
        if (names.size() == 1) between();
    }
    return names;
}

TEST(RemoteChanges, AnEnumerationInFlightGoesOnThroughItsOwnFolder) {
    // names is what the running enumeration gives and after is what the pool shows. In the first
    // row Docs is still given though it was trashed, and the list goes on to Far. In the second
    // Sub has moved to the root, yet the list ends with it and does not run on into the root's
    // entries. In the third the entry comes under its new name.
    struct Case {
        const char* name;
        const char* folder;
        DriveChange change; // applied once the first entry was read
        std::vector<std::string> names;
        std::string after;
    } cases[] = {
        {"the next entry trashed",
         "",
         trashed(item("docs", "Docs", "", 0, true)),
         {"a.txt", "Docs", "Far", "b.txt"},
         "a.txt 3\nFar/\nb.txt 6\n"},
        {"the next entry moved to another listed folder",
         "Docs",
         present(item("sub", "Sub", "", 0, true)),
         {"in.txt", "Sub"},
         "a.txt 3\nDocs/\nDocs/in.txt 4\nFar/\nb.txt 6\nSub/\nSub/deep.txt 5\n"},
        {"the next entry renamed",
         "",
         present(item("docs", "Renamed", "", 0, true)),
         {"a.txt", "Renamed", "Far", "b.txt"},
         "a.txt 3\nRenamed/\nRenamed/in.txt 4\nRenamed/Sub/\nRenamed/Sub/deep.txt 5\nFar/\n"
         "b.txt 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoolBackend h;
        // An empty path gives the root, so the first and the last row enumerate that, and the
        // second row Docs.
        CloudNode* folder = h.node(c.folder);
        FileLock* lock = newLock(h, folder, SHARED_LOCK);
        EXPECT_EQ(c.names, enumerate(h, lock, [&] { applyDriveChanges(h, {c.change}); }));
        EXPECT_EQ(c.after, shown(h));
        // The lock goes first, so that only an enumeration that had not let go could still keep a
        // departed node.
        releaseLock(h, folder, lock);
        // Counted from here, so that a listing caused by freeing nodes or by the last look at the
        // pool would show.
        h.listings = 0;
        releaseDeparted(h);
        EXPECT_TRUE(h.departed.empty()) << "the enumeration has let go";
        EXPECT_EQ(c.after, shown(h)) << "no folder is listed twice";
        EXPECT_EQ(0, h.listings);
    }
}

} // namespace
