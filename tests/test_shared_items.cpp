// Shared drives and what others shared: the listing addresses of each scope,
// the rights read from capabilities, where items are placed, the rules that
// refuse changes, and the whole path through the handler against the emulator.
#include "backend/listing_page.h"
#include "backend/listing_scope.h"
#include "platform/dos_time.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"
#include "support/test_backend.h"
#include "volume/drive_item_node.h"
#include "volume/file_modes.h"
#include "volume/item_rights.h"
#include "volume/own_folders.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Plain, case-sensitive substring search with no pattern matching, so the address parts in the
// tables below must be spelled exactly as they are encoded, %3D and + included.
bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each row builds one address and checks it by its parts, so a row pins which parameters a scope
// must carry and which it must not, without fixing their full order.
TEST(SharedItems, ListingAddressesNameTheirScope) {
    using Kind = ListingScope::Kind;
    struct Case {
        const char* name;
        // Kind, id and drive id, in that order. For a folder the third value decides the corpus:
        // empty gives no corpora or driveId, while "D1" adds corpora=drive, driveId=D1 and
        // includeItemsFromAllDrives=true. This holds for the drive's root, where id and drive id
        // are equal, as well as for a folder deeper inside it.
        ListingScope scope;
        // A part with a leading & also proves that the parameter is separated from the one before
        // it. The absent list guards against mixing scopes: the trash covers all drives, so it
        // must not name a single driveId.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"My Drive's root",
         {Kind::Folder, "root", ""},
         {"/drive/v2/files?", "q=trashed%3Dfalse+and+'root'+in+parents", "supportsAllDrives=true"},
         {"corpora=", "driveId=", "includeItemsFromAllDrives"}},
        {"a folder of My Drive",
         {Kind::Folder, "F1", ""},
         {"'F1'+in+parents", "supportsAllDrives=true"},
         {"corpora=", "driveId="}},
        {"a shared drive's root",
         {Kind::Folder, "D1", "D1"},
         {"'D1'+in+parents", "&corpora=drive&driveId=D1&includeItemsFromAllDrives=true",
          "&supportsAllDrives=true"},
         {}},
        {"a folder inside a shared drive",
         {Kind::Folder, "F2", "D1"},
         {"'F2'+in+parents", "corpora=drive&driveId=D1&includeItemsFromAllDrives=true",
          "supportsAllDrives=true"},
         {}},
        {"what others shared",
         {Kind::SharedWithMe, "#shared", ""},
         {"q=sharedWithMe+and+trashed+%3D+false", "supportsAllDrives=true"},
         {"in+parents", "corpora="}},
        {"the trash",
         {Kind::Trash, "#trash", ""},
         {"q=trashed%3Dtrue", "&corpora=allDrives&includeItemsFromAllDrives=true"},
         {"in+parents", "driveId="}},
        {"the shared drives",
         {Kind::Drives, "#drives", ""},
         {"/drive/v2/drives?maxResults=100"},
         {"q=", "fields=", "/files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same page size of 1000 and field list go to every scope. The drives scope must still
        // answer with maxResults=100 and no fields parameter, so the limit and the omission come
        // from listingPath and not from the caller.
        std::string path = listingPath(c.scope, 1000, "", "items(id)");
        for (const std::string& part : c.present) EXPECT_TRUE(holds(path, part)) << path;
        for (const std::string& part : c.absent) EXPECT_FALSE(holds(path, part)) << path;
    }
    ListingScope drives{Kind::Drives, "", ""};
    // Compared whole, because this address is short and its order is fixed. A size of 7 is below
    // the limit of 100 and passes unchanged. The + in the token must become %2B, since a bare + in
    // a query reads as a space and would change the token.
    EXPECT_EQ("/drive/v2/drives?maxResults=7&pageToken=a%2Bb", listingPath(drives, 7, "a+b", ""));
    // The trailing & shows that the page token is closed off and that further parameters follow
    // it.
    EXPECT_TRUE(holds(listingPath({Kind::Folder, "F", "D"}, 50, "t1", "items(id)"),
                      "maxResults=50&pageToken=t1&"));
}

// Rights start out complete and are taken away by what the resource says: a capability that is
// absent counts as granted, so a resource that says nothing yields kAllRights.
TEST(SharedItems, CapabilitiesGiveRights) {
    // Deliberately left without its closing brace. Each row's members begin with a comma and are
    // appended, and the loop adds the brace, so a row with empty members is still valid JSON.
    const std::string head = R"({"kind": "drive#file", "id": "f1", "title": "t", "mimeType": "m")";
    struct Case {
        const char* name;
        std::string members;
        bool ok;
        // Worked rows: canTrash and canAddChildren false leave kMayEdit | kMayRename. With no
        // capabilities, editable false leaves only kMayTrash. When both are given, editable is
        // ignored: canEdit true beside editable false still gives kAllRights, and the reader's
        // share ends at 0, not at kMayTrash.
        uint8_t rights;
    } cases[] = {
        {"nothing said", "", true, kAllRights},
        {"every capability", R"(, "capabilities": {"canEdit": true, "canRename": true,
             "canTrash": true, "canAddChildren": true})",
         true, kAllRights},
        {"a reader's share", R"(, "capabilities": {"canEdit": false, "canRename": false,
             "canTrash": false, "canAddChildren": false}, "editable": false)",
         true, 0},
        {"a writer's share", R"(, "capabilities": {"canEdit": true, "canRename": true,
             "canTrash": false, "canAddChildren": false})",
         true, kMayEdit | kMayRename},
        {"capabilities win over editable", R"(, "capabilities": {"canEdit": true},
             "editable": false)",
         true, kAllRights},
        {"editable alone, false", R"(, "editable": false)", true, kMayTrash},
        {"editable alone, true", R"(, "editable": true)", true, kAllRights},
        {"capabilities not an object", R"(, "capabilities": [])", false, 0},
        {"a capability not a boolean", R"(, "capabilities": {"canEdit": "no"})", false, 0},
        {"editable not a boolean", R"(, "editable": 0)", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue resource;
        std::string why;
        // The text itself must parse in every row, also in those expected to fail. That way a
        // false result below can only come from readDriveItem rejecting a member of the wrong
        // type.
        ASSERT_TRUE(readJson(head + c.members + "}", resource, why)) << why;
        DriveItem item;
        EXPECT_EQ(c.ok, readDriveItem(resource, item, why)) << why;
        // After a rejected resource the rights are not compared, so the 0 in those rows is only a
        // filler.
        if (c.ok) {
            EXPECT_EQ(c.rights, item.rights);
        }
    }
    JsonValue shared;
    std::string why;
    // Sharing is recognised by the presence of sharedWithMeDate; the item keeps a flag, and the
    // drive id is taken over as it is.
    ASSERT_TRUE(readJson(head + R"(, "driveId": "D1", "sharedWithMeDate": "2027-01-01T00:00:00Z"})",
                         shared, why));
    DriveItem item;
    ASSERT_TRUE(readDriveItem(shared, item, why)) << why;
    EXPECT_EQ("D1", item.driveId);
    EXPECT_TRUE(item.sharedWithMe);
}

// A drive entry has a name and no title or mimeType, so the reader has to turn it into an item
// that looks like a folder. A bad entry is skipped and counted, while a wrong kind, a wrong items
// type or broken JSON fails the whole page.
TEST(SharedItems, DriveListPagesBecomeFolders) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Example from the second row: "D/1" has a slash in its id, D3 has no name and D4 has an
        // empty one, so three entries are skipped and only D5 becomes an item.
        size_t items, skipped;
        std::string next;
    } cases[] = {
        {"two drives and a next page",
         R"({"kind": "drive#driveList", "nextPageToken": "n2", "items": [
              {"kind": "drive#drive", "id": "D1", "name": "Team A"},
              {"kind": "drive#drive", "id": "D2", "name": "Team B",
               "capabilities": {"canAddChildren": false}}]})",
         true, 2, 0, "n2"},
        {"drives without a usable id or name",
         R"({"kind": "drive#driveList", "items": [{"id": "D/1", "name": "x"}, {"id": "D3"},
              {"id": "D4", "name": ""}, {"id": "D5", "name": "ok"}]})",
         true, 1, 3, ""},
        {"no items", R"({"kind": "drive#driveList"})", true, 0, 0, ""},
        {"a file list", R"({"kind": "drive#fileList", "items": []})", false, 0, 0, ""},
        {"items not a list", R"({"kind": "drive#driveList", "items": {}})", false, 0, 0, ""},
        {"not JSON", "{", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListingPage page;
        std::string error;
        EXPECT_EQ(c.ok, readDriveListPage(c.text, page, error)) << error;
        // The page has no checked content after a failure, so the counts in the failing rows are
        // not compared.
        if (!c.ok) continue;
        EXPECT_EQ(c.items, page.items.size());
        EXPECT_EQ(c.skipped, page.skipped.size());
        EXPECT_EQ(c.next, page.nextPageToken);
    }
    ListingPage page;
    std::string error;
    // The checks from here on pick rows by index, so the first two rows of the table must stay
    // where they are. ASSERT is needed because items[0] is read next and must exist.
    ASSERT_TRUE(readDriveListPage(cases[0].text, page, error));
    const DriveItem& first = page.items[0];
    EXPECT_EQ("D1", first.id);
    EXPECT_EQ("D1", first.driveId) << "a drive's root lies in the drive";
    EXPECT_EQ("Team A", first.title);
    EXPECT_EQ("application/vnd.google-apps.folder", first.mimeType);
    // A drive entry without capabilities does not get kAllRights as a file would: renaming and
    // trashing are left out from the start. For the second drive canAddChildren false then removes
    // one more right, leaving kMayEdit alone.
    EXPECT_EQ(kMayEdit | kMayAddChildren, first.rights) << "a drive's root is never renamed";
    EXPECT_EQ(kMayEdit, page.items[1].rights);
    ASSERT_TRUE(readDriveListPage(cases[1].text, page, error));
    ASSERT_EQ(3u, page.skipped.size());
    // The number in the message is the entry's position in the page counted from 1. D4 is the
    // third entry and here also the third one skipped, hence index 2.
    EXPECT_EQ("drive 3 of the page: no usable id or name", page.skipped[2]);
}

// An item's place follows from its parent, its flags and the volume's root together. A known
// parent id wins. Without one, a drive's own root goes to kDrivesFolderId and a shared item to
// kSharedFolderId; the rest lands in the root if that is My Drive's, or in kOutsideFolderId if
// another folder is the root.
TEST(SharedItems, ItemsArePlacedWhereTheVolumeShowsThem) {
    TestBackend h;
    // Fills only the fields that decide the placement; the others keep the defaults of DriveItem.
    auto item = [](const char* id, const char* parent, bool inRoot, const char* drive,
                   bool shared) {
        DriveItem i;
        i.id = id;
        i.parentId = parent;
        i.inRoot = inRoot;
        i.driveId = drive;
        i.sharedWithMe = shared;
        return i;
    };
    struct Case {
        const char* name;
        const char* root; // the volume's root id ("" for My Drive's)
        DriveItem item;
        // An empty parent stands for the volume's root when that is My Drive's. When the root is
        // another folder, its children carry its real id, as "R" and "D1" do in the last two rows.
        std::string parent;
    } cases[] = {
        {"in My Drive's root", "", item("a", "", true, "", false), ""},
        {"in a folder", "", item("a", "F", false, "", false), "F"},
        {"a shared drive's root", "", item("D1", "", false, "D1", false), kDrivesFolderId},
        {"in a shared drive's root", "", item("a", "D1", false, "D1", false), "D1"},
        {"shared, in no folder seen", "", item("a", "", false, "", true), kSharedFolderId},
        {"shared and added to My Drive", "", item("a", "", true, "", true), ""},
        {"in no folder, not shared", "", item("a", "", false, "", false), ""},
        {"in no folder, not shared, a folder is the root", "R", item("a", "", false, "", false),
         kOutsideFolderId},
        {"My Drive's root entry, a folder is the root", "R", item("a", "", true, "", false),
         kOutsideFolderId},
        {"in the folder that is the root", "R", item("a", "R", false, "", false), "R"},
        {"in the shared drive that is the root", "D1", item("a", "D1", false, "D1", false), "D1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One backend serves all rows, so the root is set anew before each call; a value left from
        // the row before would change the result.
        h.rootNode.id = c.root;
        EXPECT_EQ(c.parent, volumeParentOf(h, c.item));
    }
}

// Two things decide: the node's rights, and where it lies. The volume's own folders and the root
// of a shared drive refuse rename, move and removal whatever their rights say, which is why those
// rows carry kAllRights and still expect a refusal.
TEST(SharedItems, ChangesAreAllowedByTheRights) {
    TestBackend h;
    using C = ItemChange;
    struct Case {
        const char* name;
        const char* id;
        const char* parent;
        // Rights of 0 do not refuse everything. An item lying directly in kSharedFolderId may be
        // moved, as that only adds it to My Drive, but the same item inside folder "F" may not. A
        // node with an empty id is not on the drive yet, so its rights do not count and its
        // content may be written.
        uint8_t rights;
        C change;
        bool allowed;
    } cases[] = {
        {"own file, content", "f", "", kAllRights, C::Content, true},
        {"reader, content", "f", kSharedFolderId, 0, C::Content, false},
        {"reader, date", "f", kSharedFolderId, 0, C::Attributes, false},
        {"reader, rename", "f", kSharedFolderId, 0, C::Rename, false},
        {"reader, added to My Drive", "f", kSharedFolderId, 0, C::Move, true},
        {"reader inside a shared folder, moved", "f", "F", 0, C::Move, false},
        {"reader, removed", "f", kSharedFolderId, 0, C::Remove, false},
        {"writer, content", "f", kSharedFolderId, kMayEdit | kMayRename, C::Content, true},
        {"writer, rename", "f", kSharedFolderId, kMayEdit | kMayRename, C::Rename, true},
        {"writer, removed", "f", kSharedFolderId, kMayEdit | kMayRename, C::Remove, false},
        {"shared folder without canAddChildren", "F", kSharedFolderId, kMayEdit, C::AddChild,
         false},
        {"shared folder with canAddChildren", "F", kSharedFolderId, kAllRights, C::AddChild, true},
        {"a drive's root, a child", "D1", kDrivesFolderId, kMayEdit | kMayAddChildren, C::AddChild,
         true},
        {"a drive's root, renamed", "D1", kDrivesFolderId, kAllRights, C::Rename, false},
        {"a drive's root, moved", "D1", kDrivesFolderId, kAllRights, C::Move, false},
        {"a drive's root, removed", "D1", kDrivesFolderId, kAllRights, C::Remove, false},
        {"Shared drives, a child", kDrivesFolderId, "", kAllRights, C::AddChild, false},
        {"Shared with me, a child", kSharedFolderId, "", kAllRights, C::AddChild, false},
        {"Shared with me, removed", kSharedFolderId, "", kAllRights, C::Remove, false},
        {"Shared drives, renamed", kDrivesFolderId, "", kAllRights, C::Rename, false},
        {"not yet on the drive", "", "F", 0, C::Content, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudNode node;
        node.id = c.id;
        node.parentId = c.parent;
        node.rights = c.rights;
        EXPECT_EQ(c.allowed ? 0 : ERROR_WRITE_PROTECTED, refusalOf(h, &node, c.change));
    }
    // Runs before the root's rights are changed below, so it sees the root as the backend set it
    // up.
    EXPECT_EQ(0, refusalOf(h, &h.rootNode, C::AddChild)) << "My Drive's root takes children";
    // kMayEdit without kMayAddChildren: editing a folder is not enough to put something into it.
    h.rootNode.rights = kMayEdit;
    EXPECT_EQ(ERROR_WRITE_PROTECTED, refusalOf(h, &h.rootNode, C::AddChild))
        << "a folder as the root keeps its own rights";
}

// In AmigaDOS the owner's write, delete and execute bits are inverted: a set bit means the action
// is denied. An own file that is not executable therefore shows E alone, and an own executable one
// shows 0.
TEST(SharedItems, RightsShowAsProtectionBits) {
    TestBackend h;
    constexpr uint32_t W = FIBF_WRITE, D = FIBF_DELETE, E = FIBF_EXECUTE;
    struct Case {
        const char* name;
        const char* id;
        const char* parent;
        uint8_t rights;
        bool folder, executable;
        // For a file W follows from kMayEdit, for a folder from kMayAddChildren, and D from
        // kMayTrash. So a writer's file with edit and rename shows D | E, and a folder with
        // everything but kMayTrash shows D. Folders do not get E, even though their executable
        // flag is false. A shared drive shows D because its root cannot be removed, and a node
        // with no id yet ignores its rights of 0.
        uint32_t protection;
    } cases[] = {
        {"own file", "f", "", kAllRights, false, false, E},
        {"own executable file", "f", "", kAllRights, false, true, 0},
        {"a reader's file", "f", kSharedFolderId, 0, false, false, W | D | E},
        {"a reader's executable file", "f", kSharedFolderId, 0, false, true, W | D},
        {"a writer's file", "f", kSharedFolderId, kMayEdit | kMayRename, false, false, D | E},
        {"own folder", "F", "", kAllRights, true, false, 0},
        {"a reader's folder", "F", kSharedFolderId, 0, true, false, W | D},
        {"a writer's folder", "F", kSharedFolderId, kAllRights & ~kMayTrash, true, false, D},
        {"a shared drive", "D1", kDrivesFolderId, kMayEdit | kMayAddChildren, true, false, D},
        {"Shared with me", kSharedFolderId, "", 0, true, false, W | D},
        {"not yet on the drive", "", "F", 0, false, false, E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudNode node;
        node.id = c.id;
        node.parentId = c.parent;
        node.rights = c.rights;
        node.isFolder = c.folder;
        node.executable = c.executable;
        EXPECT_EQ(c.protection, protectionOf(h, &node));
    }
    EXPECT_EQ(0u, protectionOf(h, &h.rootNode));
    // The root lacks kMayTrash now too, yet D is not expected: only the missing right to add
    // children shows, as W.
    h.rootNode.rights = kMayEdit;
    EXPECT_EQ(W, protectionOf(h, &h.rootNode)) << "a folder as the root that takes no child";
}

// The handler against the emulator: two shared drives and another user's
// files, through DOS calls.
class SharedThroughHandler : public ::testing::Test {
  protected:
    // Fills the emulator before anything is mounted, so the first listings of the handler already
    // contain these drives and shares. The returned ids are kept because the tests look up the
    // emulator's state by id, while the DOS calls go by path.
    SharedThroughHandler() {
        emu::DriveState& st = f.emulator.state();
        teamA = st.addSharedDrive("Team A");
        st.addSharedDrive("Team B");
        report = st.add("report.txt", "text/plain", teamA, "figures\n");
        reader = st.addShared("look.txt", "text/plain", "look only\n", "bob@example.com", "reader");
        writer = st.addShared("edit.txt", "text/plain", "edit me\n", "bob@example.com", "writer");
        folder = st.addShared("Bob", emu::kFolderMime, "", "bob@example.com", "reader");
        // Lies in Bob's folder and not directly among the shares, so reaching it takes a listing
        // of that folder.
        st.addShared("inside.txt", "text/plain", "inside\n", "bob@example.com", "reader", folder);
    }

    // Returns "(no open)" if the file cannot be opened, which keeps that case apart from an empty
    // file or a failed read, both of which give "". A single Read into 256 bytes is made, so test
    // contents have to be shorter than that.
    std::string read(const char* path) {
        FileHandle* fh = nullptr;
        if (!dos().Open(0, path, ACTION_FINDINPUT, &fh).ok()) return "(no open)";
        std::string out(256, '\0');
        LONG n = dos().Read(fh, out.data(), static_cast<LONG>(out.size())).res1;
        dos().Close(fh);
        // Read reports -1 on failure; without the check, the cast to size_t would turn it into a
        // huge length.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // Writes text as the whole content of path: 0 or the DOS error of the open.
    LONG write(const char* path, const std::string& text) {
        FileHandle* fh = nullptr;
        DosReply open = dos().Open(0, path, ACTION_FINDOUTPUT, &fh);
        if (!open.ok()) return open.res2;
        dos().Write(fh, text.data(), static_cast<LONG>(text.size()));
        // A close that fails gives -1, so a test expecting 0 covers both the open and the close.
        return dos().Close(fh).ok() ? 0 : -1;
    }

    // Mounts on first use. A test that changes f.config or adds to the emulator must do so before
    // its first call of dos(), read() or write().
    DosDevice& dos() { return f.device ? *f.device : f.mount(); }

    DriveFixture f;
    std::string teamA, report, reader, writer, folder;
};

TEST_F(SharedThroughHandler, SharedDrivesAndSharesAreReadAndWritten) {
    EXPECT_EQ("figures\n", read("Shared drives/Team A/report.txt"));
    EXPECT_EQ("look only\n", read("Shared with me/look.txt"));
    EXPECT_EQ("inside\n", read("Shared with me/Bob/inside.txt"));
    EXPECT_EQ(0, write("Shared drives/Team A/report.txt", "new figures\n"));
    // Looked up by the old id: the new text must have replaced the content of the same file, not
    // landed in a second file of that name.
    EXPECT_EQ("new figures\n", f.emulator.state().get(report)->content());
    EXPECT_EQ(0, write("Shared drives/Team B/made.txt", "made\n"));
    std::string made = f.idOf("made.txt");
    ASSERT_NE("", made);
    // An empty driveId would mean that the file was made in My Drive instead.
    EXPECT_FALSE(f.emulator.state().get(made)->driveId.empty()) << "made in the shared drive";
    EXPECT_EQ(0, write("Shared with me/edit.txt", "edited\n"));
    EXPECT_EQ("edited\n", f.emulator.state().get(writer)->content());
    // Covers all file requests recorded so far, those of the mount and the listings included.
    // Requests for the list of drives have no /files in their path and are left out.
    for (const emu::RequestRecord& r : f.emulator.requests()) {
        if (r.path.find("/files") != std::string::npos) {
            EXPECT_TRUE(holds(r.query, "supportsAllDrives=true"))
                << r.method << " " << r.path << "?" << r.query;
        }
    }
}

TEST_F(SharedThroughHandler, WhatTheAccountMayNotChangeIsRefusedBeforeAnyRequest) {
    // Mounting and the read come first so that their requests can be cleared away and only those
    // of the refused calls remain.
    dos();
    EXPECT_EQ("look only\n", read("Shared with me/look.txt"));
    DateStamp now;
    DateStampNow(&now);
    struct Case {
        const char* name;
        // Each call is held back until the loop runs it, after the requests were cleared. All rows
        // share one device, and since every call must be refused, no row changes what a later one
        // finds: Team A still has its name when the last row uses it.
        std::function<DosReply()> call;
    } cases[] = {
        {"a reader's file opened for output",
         [&] {
             FileHandle* fh = nullptr;
             return dos().Open(0, "Shared with me/look.txt", ACTION_FINDOUTPUT, &fh);
         }},
        {"a reader's file opened for update",
         [&] {
             FileHandle* fh = nullptr;
             return dos().Open(0, "Shared with me/look.txt", ACTION_FINDUPDATE, &fh);
         }},
        {"a reader's file dated",
         [&] { return dos().SetFileDate(0, "Shared with me/look.txt", &now); }},
        {"a reader's file renamed",
         [&] { return dos().Rename(0, "Shared with me/look.txt", 0, "Shared with me/x.txt"); }},
        {"a reader's file removed", [&] { return dos().DeleteFile(0, "Shared with me/look.txt"); }},
        {"a file made in a reader's folder",
         [&] {
             FileHandle* fh = nullptr;
             return dos().Open(0, "Shared with me/Bob/new.txt", ACTION_FINDOUTPUT, &fh);
         }},
        {"a file made in Shared with me",
         [&] {
             FileHandle* fh = nullptr;
             return dos().Open(0, "Shared with me/new.txt", ACTION_FINDOUTPUT, &fh);
         }},
        {"a folder made in Shared drives", [&] { return dos().CreateDir(0, "Shared drives/New"); }},
        {"Shared drives removed", [&] { return dos().DeleteFile(0, "Shared drives"); }},
        {"Shared with me renamed",
         [&] { return dos().Rename(0, "Shared with me", 0, "Elsewhere"); }},
        {"a shared drive renamed",
         [&] { return dos().Rename(0, "Shared drives/Team A", 0, "Shared drives/Team C"); }},
        {"a shared drive removed", [&] { return dos().DeleteFile(0, "Shared drives/Team B"); }},
        {"a file moved into Shared with me",
         [&] {
             return dos().Rename(0, "Shared drives/Team A/report.txt", 0, "Shared with me/r.txt");
         }},
    };
    f.emulator.clearRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DosReply r = c.call();
        // DOS calls report failure in res1 and the reason in res2; both are checked, so a call
        // failing for another reason, such as a missing object, does not pass.
        EXPECT_EQ(DOSFALSE, r.res1);
        EXPECT_EQ(ERROR_WRITE_PROTECTED, r.res2);
    }
    // Reading is allowed, because a path such as the one into Bob's folder may need a listing
    // before the refusal can be decided. Any other method would mean that the change had been
    // sent.
    for (const emu::RequestRecord& r : f.emulator.requests())
        EXPECT_EQ("GET", r.method) << "nothing asked to change: " << r.path;
    EXPECT_EQ("look only\n", f.emulator.state().get(reader)->content());
}

TEST_F(SharedThroughHandler, MovingOutOfSharedWithMeAddsToMyDrive) {
    // The reader has no rights on this file. The rename passes only because the file lies directly
    // in Shared with me and keeps its name, so it counts as a move alone.
    EXPECT_EQ(DOSTRUE, dos().Rename(0, "Shared with me/look.txt", 0, "look.txt").res1);
    EXPECT_EQ(f.emulator.state().rootId(), f.emulator.state().get(reader)->parent);
    // Selects by the file's own address; the last of these requests is the one that made the
    // change.
    std::vector<emu::RequestRecord> patches = requestsTo(f.emulator, "/drive/v2/files/" + reader);
    ASSERT_FALSE(patches.empty());
    EXPECT_TRUE(holds(patches.back().query, "addParents=root"));
    EXPECT_FALSE(holds(patches.back().jsonBody, "parents"))
        << "added, not moved: the owner's folders stay " << patches.back().jsonBody;
    EXPECT_EQ("look only\n", read("look.txt"));
    // Once the file is in My Drive's root it is placed there only, although it is still shared, so
    // the old path must stop working.
    EXPECT_EQ("(no open)", read("Shared with me/look.txt"));
}

} // namespace

namespace {
// The volume's root is one shared drive, or a folder by its id.
TEST_F(SharedThroughHandler, AnotherFolderIsTheRoot) {
    // Set before the first read, which mounts the volume. The text after "shared:" is the drive's
    // name, not its id.
    f.config.root = "shared:Team A";
    EXPECT_EQ("figures\n", read("report.txt"));
    FileHandle* fh = nullptr;
    EXPECT_FALSE(dos().Open(0, "Shared drives/Team A/report.txt", ACTION_FINDINPUT, &fh).ok())
        << "no own folders below another root";
    EXPECT_EQ(0, write("made.txt", "made at the root\n"));
    std::optional<emu::DriveFile> made = f.emulator.state().get(f.idOf("made.txt"));
    ASSERT_TRUE(made);
    // A shared drive's id is also the id of its root folder, so parent and driveId are the same
    // value here.
    EXPECT_EQ(teamA, made->parent);
    EXPECT_EQ(teamA, made->driveId);
}
} // namespace

namespace {
TEST_F(SharedThroughHandler, TheOwnFoldersCanBeLeftOut) {
    // Turns off both own folders at once: neither a path through one nor a lock on the other finds
    // anything.
    f.config.sharedFolders = 0;
    FileHandle* fh = nullptr;
    DosReply r = dos().Open(0, "Shared with me/look.txt", ACTION_FINDINPUT, &fh);
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, r.res2);
    EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, dos().Lock(0, "Shared drives", SHARED_LOCK).res2);
    // Leaving the folders out must also save the request, not merely hide its result.
    EXPECT_TRUE(requestsTo(f.emulator, "/drive/v2/drives").empty());
}
} // namespace

namespace {
// A root that cannot be found stops the start with the reason shown.
TEST_F(SharedThroughHandler, ARootNotFoundIsRefusedWithItsReason) {
    // The reason repeats the configured root as written, so the second row has two colons in a
    // row: one ends "shared:", the other follows the root. The last row uses the id of an existing
    // file, which is found but cannot be a root.
    struct Case {
        std::string root, reason;
    } cases[] = {
        {"shared:Team C", "root=shared:Team C: the account sees no shared drive named 'Team C'"},
        {"shared:", "root=shared:: the account sees no shared drive named ''"},
        {"1NoSuchFolderId", "root=1NoSuchFolderId: the drive has no folder with this id"},
        {report, "root=" + report + ": 'report.txt' is no folder outside the trash"},
    };
    // The fixture keeps its requesters across rows, so each failed start must add exactly one to
    // those already shown.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        f.config.root = c.root;
        // Takes the steps of the start one by one instead of mounting, with a fresh handler for
        // each root, because the test needs to see openRoot() itself fail.
        auto h = f.makeHandler();
        h->init();
        h->auth(false);
        // Signing in and the account data must have worked first; otherwise openRoot() could fail
        // for a reason that has nothing to do with the root.
        ASSERT_TRUE(h->isAuthorised() && h->about());
        EXPECT_FALSE(h->openRoot());
        std::vector<RequesterView> shown = f.requesters->shown();
        ASSERT_EQ(seen + 1, shown.size());
        EXPECT_EQ(c.reason, shown.back().text);
        seen = shown.size();
    }
}
} // namespace

namespace {
// Drives are named as any folder is: a second drive of the same name shows
// numbered, each with its own files.
TEST_F(SharedThroughHandler, DrivesOfOneNameShowNumbered) {
    // Added after the fixture's own Team A and before the mount, so the first drive keeps the
    // plain name and this one shows as "Team A (2)".
    std::string second = f.emulator.state().addSharedDrive("Team A");
    f.emulator.state().add("other.txt", "text/plain", second, "second drive\n");
    EXPECT_EQ("figures\n", read("Shared drives/Team A/report.txt"));
    EXPECT_EQ("second drive\n", read("Shared drives/Team A (2)/other.txt"));
    // The plain name must not reach the second drive's files, which shows that the two are kept
    // apart by id and not merged by name.
    EXPECT_EQ("(no open)", read("Shared drives/Team A/other.txt"));
}
} // namespace
