// No silent overwrite: changes name the version this mount last saw (If-Match),
// and content the drive refuses as changed elsewhere since is stored beside the
// file, with closes waiting for uploads and through the write-back queue; what
// conflicts=overwrite does instead; the copy's name.
#include "backend/conflict_copies.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"

#include <string>
#include <vector>

namespace {

// Reads the emulator's state directly, not through the mount, so it shows what the drive holds
// whatever the mount believes. An unknown id gives a marker text, which makes a comparison fail
// readably where a null would be dereferenced.
std::string contentOf(DriveFixture& f, const std::string& id) {
    auto file = f.emulator.state().get(id);
    return file ? file->content() : "<missing>";
}

// The live entries whose title starts with prefix.
std::vector<emu::FileSummary> titledFrom(DriveFixture& f, const std::string& prefix) {
    std::vector<emu::FileSummary> out;
    // rfind with position 0 can match only at index 0, so this is a prefix test: "Readme (conflict
    // " finds "Readme (conflict 2027-01-04 180509).txt" but not "Readme.txt".
    for (const auto& s : f.emulator.state().summary())
        if (s.title.rfind(prefix, 0) == 0 && !s.trashed) out.push_back(s);
    return out;
}

// The If-Match values of the content uploads to id, in order.
std::vector<std::string> uploadVersions(DriveFixture& f, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : requestsTo(f.emulator, "/upload/drive/v2/files/" + id)) {
        // An upload without the header still adds an entry, so the size of the result is the
        // number of uploads; the overwrite case expects an empty string there.
        out.push_back(headerOf(r, "If-Match"));
    }
    return out;
}

// Reads through the mount, the counterpart of contentOf. One Read of at most 4096 bytes: longer
// content would come back cut. A failed open gives a marker text, distinct from the empty string
// of an empty file.
std::string readAll(DosDevice& dos, const char* path) {
    FileHandle* fh = nullptr;
    if (!dos.Open(0, path, ACTION_FINDINPUT, &fh).ok()) return "<not opened>";
    std::string out(4096, '\0');
    DosReply n = dos.Read(fh, out.data(), static_cast<LONG>(out.size()));
    dos.Close(fh);
    // A negative res1 cast to size_t would ask for an enormous string, so a failed read becomes an
    // empty one.
    out.resize(n.res1 > 0 ? static_cast<size_t>(n.res1) : 0);
    return out;
}

// One way of running the mount. Tests that loop over kModes expect the same outcome from both,
// since a conflict must be handled alike on the direct path and through the queue.
struct Mode {
    const char* name;
    int writeBack;
};
const Mode kModes[] = {{"closes wait for uploads", 0}, {"write-back", 1}};

// Callers apply this before f.mount(). It also resets the delay to 0, so a test that wants another
// delay has to set it afterwards.
void configure(DriveFixture& f, const Mode& m) {
    f.config.writeBack = m.writeBack;
    f.config.writeBackDelay = 0;
}

// Writes text over path's content, with other written on the drive (as another
// client would) between the open and the flush.
void writeWithOtherEdit(DriveFixture& f, DosDevice& dos, const char* path, const std::string& id,
                        const std::string& text, const char* other) {
    // ASSERT_* returns from this helper only, not from the test that called it: after a fatal
    // failure here the caller still runs its own checks.
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, path, ACTION_FINDOUTPUT_SHARED, &fh).ok());
    ASSERT_EQ(static_cast<LONG>(text.size()),
              dos.Write(fh, text.data(), static_cast<LONG>(text.size())).res1);
    // The place of this step matters: after the open, so that the mount already knows the older
    // version, and before the flush, so that the upload meets a newer one.
    if (other != nullptr) {
        ASSERT_TRUE(f.emulator.state().setContent(id, other));
    }
    // The flush has to succeed even when the drive refuses the content, because storing it beside
    // the file counts as saving it.
    DosReply flushed = dos.Flush(fh);
    EXPECT_TRUE(flushed.ok()) << flushed.res2;
    EXPECT_TRUE(dos.Close(fh).ok());
}

TEST(Conflicts, AnEditElsewhereStaysAndThisMountsContentIsStoredBesideIt) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        DriveFixture f;
        configure(f, m);
        std::string id = f.idOf("Readme.txt");
        DosDevice& dos = f.mount();
        writeWithOtherEdit(f, dos, "Readme.txt", id, "mine\n", "theirs\n");
        EXPECT_EQ("theirs\n", contentOf(f, id)) << "the other edit is untouched";
        auto beside = titledFrom(f, "Readme (conflict ");
        ASSERT_EQ(1u, beside.size());
        EXPECT_EQ("mine\n", contentOf(f, beside[0].id));
        EXPECT_EQ(f.emulator.state().get(id)->parent, f.emulator.state().get(beside[0].id)->parent)
            << "in the same folder";
        // Exactly one upload goes to the original's id, the refused one. A second would mean that
        // the mount tried again over the other edit instead of creating a new file.
        std::vector<std::string> versions = uploadVersions(f, id);
        ASSERT_EQ(1u, versions.size());
        EXPECT_NE("", versions[0]) << "the upload named the version it replaces";
        EXPECT_EQ("theirs\n", readAll(dos, "Readme.txt")) << "the mount shows the other edit";
        EXPECT_EQ("mine\n", readAll(dos, beside[0].title.c_str())) << "and the copy beside it";
        ASSERT_EQ(1u, f.handler->conflicts.size());
        const ConflictNote& note = f.handler->conflicts[0];
        EXPECT_EQ("Readme.txt", note.path);
        EXPECT_EQ(id, note.fileId);
        EXPECT_EQ(beside[0].title, note.besideTitle);
        EXPECT_EQ(beside[0].id, note.besideId);
    }
}

// Each case writes a file as this mount saw it, or after an edit elsewhere,
// with conflicts as it says; what the drive then holds.
TEST(Conflicts, WithoutAnEditElsewhereOrWithOverwriteTheLastWriterWins) {
    // Crossed with kModes, so each row runs twice, each time on a fresh drive and mount.
    struct Case {
        const char* name;
        const char* conflicts;
        const char* other; // written elsewhere between open and flush; null: none
        bool versionNamed; // the upload carried If-Match
    } cases[] = {
        {"no edit elsewhere", "", nullptr, true},
        {"no edit elsewhere, keep", "keep", nullptr, true},
        {"an edit elsewhere, overwrite", "overwrite", "theirs\n", false},
    };
    for (const Mode& m : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            DriveFixture f;
            configure(f, m);
            f.config.conflicts = c.conflicts;
            std::string id = f.idOf("Readme.txt");
            DosDevice& dos = f.mount();
            writeWithOtherEdit(f, dos, "Readme.txt", id, "mine\n", c.other);
            EXPECT_EQ("mine\n", contentOf(f, id));
            EXPECT_TRUE(titledFrom(f, "Readme (conflict").empty());
            std::vector<std::string> versions = uploadVersions(f, id);
            ASSERT_EQ(1u, versions.size());
            // With overwrite the upload names no version, so the drive has nothing to refuse it by
            // and "theirs" is replaced. In the other rows the version is named and still current.
            EXPECT_EQ(c.versionNamed, !versions[0].empty()) << versions[0];
            EXPECT_TRUE(f.handler->conflicts.empty());
        }
    }
}

// A rename made here while the file is written (or its content queued) moves
// the file's version on: the content then replaces that version.
TEST(Conflicts, ThisMountsOwnRenameWhileAFileIsWrittenIsNoConflict) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        DriveFixture f;
        configure(f, m);
        // Set after configure, which would put it back to 0. With no delay the upload could finish
        // before the rename, and the case under test would not arise.
        f.config.writeBackDelay = 3600; // the queued upload waits for the flush
        std::string id = f.idOf("Readme.txt");
        DosDevice& dos = f.mount();
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT_SHARED, &fh).ok());
        ASSERT_EQ(5, dos.Write(fh, "mine\n", 5).res1);
        // Queued first under write-back; else still pending here.
        if (m.writeBack) {
            ASSERT_TRUE(dos.FlushQueue(fh).ok());
        }
        ASSERT_TRUE(dos.Rename(0, "Readme.txt", 0, "Mine.txt").ok());
        // Sends the content now, in write-back mode without waiting out the hour. It must go up
        // under the version that the rename produced; the one known at the open is out of date by
        // then.
        ASSERT_TRUE(dos.Flush(fh).ok());
        ASSERT_TRUE(dos.Close(fh).ok());
        auto file = f.emulator.state().get(id);
        ASSERT_TRUE(file);
        EXPECT_EQ("Mine.txt", file->title);
        EXPECT_EQ("mine\n", file->content());
        // A mistaken copy could be titled after the old name or the new one, so both are looked
        // for.
        EXPECT_TRUE(titledFrom(f, "Readme (conflict").empty());
        EXPECT_TRUE(titledFrom(f, "Mine (conflict").empty());
        EXPECT_TRUE(f.handler->conflicts.empty());
    }
}

TEST(Conflicts, LaterWritesOfTheSameOpenFileGoToTheCopyBesideIt) {
    DriveFixture f;
    std::string id = f.idOf("Readme.txt");
    DosDevice& dos = f.mount();
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT_SHARED, &fh).ok());
    ASSERT_EQ(3, dos.Write(fh, "one", 3).res1);
    ASSERT_TRUE(f.emulator.state().setContent(id, "theirs\n"));
    ASSERT_TRUE(dos.Flush(fh).ok());
    // Continues at offset 3 of the same handle, after the first flush was diverted. The copy must
    // end as "onetwo": "two" alone would mean a second copy or lost content, and a write to the
    // original would destroy "theirs".
    ASSERT_EQ(3, dos.Write(fh, "two", 3).res1);
    ASSERT_TRUE(dos.Close(fh).ok());
    EXPECT_EQ("theirs\n", contentOf(f, id));
    auto beside = titledFrom(f, "Readme (conflict ");
    ASSERT_EQ(1u, beside.size()) << "one copy for the whole of this mount's writing";
    EXPECT_EQ("onetwo", contentOf(f, beside[0].id));
    EXPECT_EQ(1u, f.handler->conflicts.size());
}

TEST(Conflicts, ARepeatRefusedAfterItsFirstAnswerWasLostIsNoConflict) {
    DriveFixture f;
    std::string id = f.idOf("Readme.txt");
    std::string error;
    // The upload is stored and its answer cut short: the repeat names the
    // version it replaced, which is gone.
    ASSERT_TRUE(f.emulator.addFaults(R"({"path": "/upload/drive/v2/files/*", "kind": "truncate",
                                         "cutAfter": 10})",
                                     error))
        << error;
    DosDevice& dos = f.mount();
    // Nobody else edits the file here, so the refusal can only stem from the mount's own first
    // upload.
    writeWithOtherEdit(f, dos, "Readme.txt", id, "mine\n", nullptr);
    EXPECT_EQ("mine\n", contentOf(f, id));
    std::vector<int> statuses;
    for (const auto& r : requestsTo(f.emulator, "/upload/drive/v2/files/" + id))
        statuses.push_back(r.status);
    // 200 is the stored upload whose answer was lost, 412 its repeat. The second status alone
    // looks like a conflict; what tells them apart is that the drive already holds this very
    // content.
    EXPECT_EQ((std::vector<int>{200, 412}), statuses);
    EXPECT_TRUE(titledFrom(f, "Readme (conflict").empty()) << "the drive holds this content";
    EXPECT_TRUE(f.handler->conflicts.empty());
}

TEST(Conflicts, ARenameOfAFileChangedElsewhereKeepsItsContent) {
    DriveFixture f;
    std::string id = f.idOf("Readme.txt");
    DosDevice& dos = f.mount();
    // Listing before the edit gives the mount a version that then goes stale. Without it, the
    // rename would first learn the file at its new version and no 412 would occur.
    DosReply root = dos.Lock(0, "", SHARED_LOCK); // lists the root
    ASSERT_TRUE(root.ok());
    // The reply is not held by a ScopedDosLock, so the lock has to be released by hand.
    dos.UnLock(root.res1);
    ASSERT_TRUE(f.emulator.state().setContent(id, "theirs\n"));
    f.emulator.clearRequests();
    ASSERT_TRUE(dos.Rename(0, "Readme.txt", 0, "Renamed.txt").ok());
    auto file = f.emulator.state().get(id);
    ASSERT_TRUE(file);
    EXPECT_EQ("Renamed.txt", file->title);
    EXPECT_EQ("theirs\n", file->content());
    std::vector<int> statuses;
    for (const auto& r : requestsTo(f.emulator, "/drive/v2/files/" + id, "PATCH")) {
        // The second attempt must name a version as well: dropping the header to get past the 412
        // would also succeed, but unguarded.
        EXPECT_NE("", headerOf(r, "If-Match"));
        statuses.push_back(r.status);
    }
    EXPECT_EQ((std::vector<int>{412, 200}), statuses)
        << "refused on the old version, then sent on the version read again";
    EXPECT_TRUE(titledFrom(f, "Readme (conflict").empty());
}

TEST(Conflicts, TheCopysNameCarriesTheTimeBeforeTheExtension) {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 4;
    t.tm_hour = 18;
    t.tm_min = 5;
    t.tm_sec = 9;
    // mktime reads the fields as local time, and -1 lets it work out daylight saving itself. The
    // expected names show the same 18:05:09, so the test holds in any time zone.
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    // The time goes before the last dot, so "archive.tar.gz" splits into "archive.tar" and ".gz".
    // A dot that begins or ends the title starts no extension, and the time is then appended to
    // the whole title.
    struct Case {
        const char* title;
        const char* copy;
    } cases[] = {
        {"report.txt", "report (conflict 2027-01-04 180509).txt"},
        {"archive.tar.gz", "archive.tar (conflict 2027-01-04 180509).gz"},
        {"Makefile", "Makefile (conflict 2027-01-04 180509)"},
        {".profile", ".profile (conflict 2027-01-04 180509)"},
        {"ends with.", "ends with. (conflict 2027-01-04 180509)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.copy, ConflictTitle(c.title, when)) << c.title;
}

} // namespace
