// Saves, scratch files and files waiting in the write-back queue, through the
// DOS client, each checked on what the emulator holds afterwards: ids, the
// revisions of each, the trash and the bytes.
#include "backend/upload_queue.h"
#include "handler/handler_state.h"
#include "support/drive_fixture.h"
#include "support/request_log.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace {

// The fixture with write-back on or off; the handler's clock (the scratch
// window) reads now, the queue waits write_back_delay on its own clock: 60 s,
// so that nothing leaves before a flush of the whole volume.
struct SavesFixture {
    explicit SavesFixture(bool writeBack) {
        f.config.writeBack = writeBack ? 1 : 0;
        f.config.writeBackDelay = 60;
        SetBackendFactory([this] {
            auto h = f.makeHandler();
            h->clock = [this] { return now; };
            return h;
        });
    }
    DosDevice& mount() { return f.mount(); }
    // Every queued upload sent (a no-op without write-back).
    void flushAll() { EXPECT_TRUE(f.device->Packet(ACTION_FLUSH).ok()); }

    std::shared_ptr<const emu::FileSummary> find(const std::string& title) {
        for (const auto& s : f.emulator.state().summary())
            if (s.title == title && !s.trashed) return std::make_shared<emu::FileSummary>(s);
        return nullptr;
    }
    std::string content(const std::string& id) {
        auto file = f.emulator.state().get(id);
        return file ? file->content() : "<missing>";
    }
    int trashed() {
        int n = 0;
        for (const auto& s : f.emulator.state().summary()) n += s.trashed ? 1 : 0;
        return n;
    }
    int onDrive() {
        int n = 0;
        for (const auto& s : f.emulator.state().summary()) n += s.trashed ? 0 : 1;
        return n;
    }

    DriveFixture f;
    double now = 1000;
    std::string dateBefore; // doc.txt's date on the drive before a save
};

// Writes text as the whole content of path (a new file, or one replaced).
void writeFile(DosDevice& dos, const char* path, const std::string& text) {
    FileHandle* fh = nullptr;
    ASSERT_TRUE(dos.Open(0, path, ACTION_FINDOUTPUT, &fh).ok()) << path;
    ASSERT_EQ(static_cast<LONG>(text.size()),
              dos.Write(fh, text.data(), static_cast<LONG>(text.size())).res1);
    ASSERT_TRUE(dos.Close(fh).ok());
}

std::string readFile(DosDevice& dos, const char* path) {
    FileHandle* fh = nullptr;
    if (!dos.Open(0, path, ACTION_FINDINPUT, &fh).ok()) return "<open failed>";
    char buffer[256];
    DosReply n = dos.Read(fh, buffer, sizeof buffer);
    dos.Close(fh);
    return n.res1 < 0 ? "<read failed>" : std::string(buffer, static_cast<size_t>(n.res1));
}

// The file's mode property as the drive holds it ("" none).
std::string modeOf(const emu::FileSummary& file) {
    for (const auto& p : file.properties)
        if (p.key == "cirrusvol.mode") return p.value;
    return "";
}

void ok(DosReply r, const char* what) {
    EXPECT_TRUE(r.ok()) << what << ": error " << r.res2;
}

} // namespace

// However a program saves doc.txt, a file written here and on the drive, the
// drive keeps its id with one revision more and the new bytes; with write-back
// nothing new is in the trash; temporary names never stay. Each save pattern
// with write-back on and off.
TEST(Saves, EachSavePatternKeepsTheIdWithOneRevisionMore) {
    struct Case {
        const char* name;
        std::function<void(DosDevice&, SavesFixture&)> save;
        int newFiles; // files the save leaves beside doc.txt
        // Without write-back the temporary file was sent at its close: its
        // name goes to the trash.
        int trashedWithoutWriteBack;
        bool writeBackOnly = false;
        // The temporary file's date and execute bit, set before the rename
        // over (rsync -a), are the file's afterwards.
        bool dateAndModeFollow = false;
    } cases[] = {
        {"rename over",
         [](DosDevice& dos, SavesFixture&) {
             writeFile(dos, ".doc.txt.tmp", "saved");
             ok(dos.Replace(0, ".doc.txt.tmp", 0, "doc.txt"), "replace");
         },
         0, 1},
        {"rename over, the temporary file sent first (fsync)",
         [](DosDevice& dos, SavesFixture&) {
             FileHandle* fh = nullptr;
             ASSERT_TRUE(dos.Open(0, ".doc.txt.tmp", ACTION_FINDOUTPUT, &fh).ok());
             ASSERT_EQ(5, dos.Write(fh, "saved", 5).res1);
             ok(dos.Flush(fh), "flush");
             ok(dos.Close(fh), "close");
             ok(dos.Replace(0, ".doc.txt.tmp", 0, "doc.txt"), "replace");
         },
         0, 1},
        {"rename over, the temporary file's date and mode set first",
         [](DosDevice& dos, SavesFixture&) {
             writeFile(dos, ".doc.txt.tmp", "saved");
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, ".doc.txt.tmp", &stamp), "date");
             ok(dos.SetProtection(0, ".doc.txt.tmp", 0), "protect");
             ok(dos.Replace(0, ".doc.txt.tmp", 0, "doc.txt"), "replace");
         },
         0, 1, false, true},
        {"backup name, written anew, backup removed",
         [](DosDevice& dos, SavesFixture&) {
             ok(dos.Rename(0, "doc.txt", 0, "doc.txt~"), "rename to the backup");
             writeFile(dos, "doc.txt", "saved");
             ok(dos.DeleteFile(0, "doc.txt~"), "remove the backup");
         },
         0, 1},
        {"backup copy kept, written in place",
         [](DosDevice& dos, SavesFixture&) {
             writeFile(dos, "doc.txt~", readFile(dos, "doc.txt"));
             writeFile(dos, "doc.txt", "saved");
         },
         1, 0},
        {"backup name kept, written anew",
         [](DosDevice& dos, SavesFixture& s) {
             ok(dos.Rename(0, "doc.txt", 0, "doc.txt~"), "rename to the backup");
             writeFile(dos, "doc.txt", "saved");
             EXPECT_EQ("first", readFile(dos, "doc.txt~"));
             s.flushAll();
             auto backup = s.find("doc.txt~");
             ASSERT_TRUE(backup);
             EXPECT_EQ("first", s.content(backup->id)) << "the backup keeps the old bytes";
             EXPECT_EQ(s.dateBefore, backup->modifiedDate) << "and their date";
         },
         1, 0, true},
        {"backup name kept, written anew and fsynced (vim with backup)",
         [](DosDevice& dos, SavesFixture& s) {
             ok(dos.Rename(0, "doc.txt", 0, "doc.txt~"), "rename to the backup");
             FileHandle* fh = nullptr;
             ASSERT_TRUE(dos.Open(0, "doc.txt", ACTION_FINDOUTPUT, &fh).ok());
             ASSERT_EQ(5, dos.Write(fh, "saved", 5).res1);
             ok(dos.Flush(fh), "flush");
             ok(dos.Close(fh), "close");
             EXPECT_EQ("first", readFile(dos, "doc.txt~"));
             s.flushAll();
             auto backup = s.find("doc.txt~");
             ASSERT_TRUE(backup);
             EXPECT_EQ("first", s.content(backup->id)) << "the backup keeps the old bytes";
             EXPECT_EQ(s.dateBefore, backup->modifiedDate) << "and their date";
         },
         1, 0, true},
    };
    for (bool writeBack : {false, true}) {
        for (const Case& c : cases) {
            if (c.writeBackOnly && !writeBack) continue;
            SCOPED_TRACE(std::string(c.name) + (writeBack ? ", write-back" : ", no write-back"));
            SavesFixture s(writeBack);
            DosDevice& dos = s.mount();
            writeFile(dos, "doc.txt", "first");
            s.flushAll();
            auto before = s.find("doc.txt");
            ASSERT_TRUE(before);
            int trash = s.trashed(), files = s.onDrive();
            s.dateBefore = before->modifiedDate;
            // The save's content is newer than the first by the clock's grain.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            c.save(dos, s);
            EXPECT_EQ("saved", readFile(dos, "doc.txt"));
            s.flushAll();
            auto after = s.find("doc.txt");
            ASSERT_TRUE(after);
            EXPECT_EQ(before->id, after->id);
            EXPECT_EQ(before->revisions + 1, after->revisions);
            EXPECT_EQ("saved", s.content(after->id));
            if (!c.dateAndModeFollow) {
                EXPECT_GT(after->modifiedDate, before->modifiedDate)
                    << "the file is dated as its new content, not as the content it replaced";
            }
            EXPECT_EQ(trash + (writeBack ? 0 : c.trashedWithoutWriteBack), s.trashed())
                << "nothing new in the trash with write-back";
            EXPECT_EQ(files + c.newFiles, s.onDrive());
            EXPECT_FALSE(s.find(".doc.txt.tmp"));
            if (c.dateAndModeFollow) {
                EXPECT_EQ("2021-10-22T10:00:24.680Z", after->modifiedDate);
                EXPECT_EQ("755", modeOf(*after));
            }
        }
    }
}

// A save of the same bytes with another date (rsync -a after `touch`: a
// temporary file dated as the source, renamed over the file): the drive's
// file keeps its id and content and takes the date, so the next rsync finds
// nothing to send. With write-back on and off.
TEST(Saves, TheSameBytesRenamedOverWithAnotherDateKeepThatDate) {
    for (bool writeBack : {false, true}) {
        SCOPED_TRACE(writeBack ? "write-back" : "no write-back");
        SavesFixture s(writeBack);
        DosDevice& dos = s.mount();
        writeFile(dos, "doc.txt", "same");
        s.flushAll();
        auto before = s.find("doc.txt");
        ASSERT_TRUE(before);
        writeFile(dos, ".doc.txt.tmp", "same");
        DateStamp old{16000, 600, 1234};
        ok(dos.SetFileDate(0, ".doc.txt.tmp", &old), "date of the temporary file");
        ok(dos.Replace(0, ".doc.txt.tmp", 0, "doc.txt"), "replace");
        s.flushAll();
        auto after = s.find("doc.txt");
        ASSERT_TRUE(after);
        EXPECT_EQ(before->id, after->id);
        EXPECT_EQ("same", s.content(after->id));
        EXPECT_EQ("2021-10-22T10:00:24.680Z", after->modifiedDate) << "the date the save set";
        EXPECT_FALSE(s.find(".doc.txt.tmp"));
    }
}

// An editor that keeps its backup saves twice within write_back_delay (each
// save: the file renamed to doc.txt~ over the last backup, written anew): the
// file keeps its id and takes the last content, the backup holds the content
// before the last save, and the first save's backup copy leaves nothing.
TEST(Saves, TwoSavesKeepingTheBackupWithinTheDelayKeepTheId) {
    for (bool flushedBetween : {false, true}) {
        SCOPED_TRACE(flushedBetween ? "the first save sent before the second"
                                    : "both saves queued");
        SavesFixture s(true);
        DosDevice& dos = s.mount();
        writeFile(dos, "doc.txt", "first");
        s.flushAll();
        s.now += 61;
        auto before = s.find("doc.txt");
        ASSERT_TRUE(before);
        int trash = s.trashed(), files = s.onDrive();
        for (const char* text : {"saved 1", "saved 2"}) {
            ok(dos.Replace(0, "doc.txt", 0, "doc.txt~"), "rename to the backup");
            writeFile(dos, "doc.txt", text);
            if (flushedBetween) s.flushAll();
        }
        EXPECT_EQ("saved 2", readFile(dos, "doc.txt"));
        EXPECT_EQ("saved 1", readFile(dos, "doc.txt~"));
        s.flushAll();
        auto after = s.find("doc.txt");
        ASSERT_TRUE(after);
        EXPECT_EQ(before->id, after->id) << "the file keeps its id";
        EXPECT_EQ("saved 2", s.content(after->id));
        auto backup = s.find("doc.txt~");
        ASSERT_TRUE(backup);
        EXPECT_EQ("saved 1", s.content(backup->id));
        EXPECT_EQ(files + 1, s.onDrive()) << "the file and one backup";
        EXPECT_EQ(trash, s.trashed()) << "nothing in the trash";
    }
}

// Where the saved file does not take the content: the target goes to the
// trash and the source keeps its own id under the new name.
TEST(Saves, ARenameOverAFileNotWrittenHereOrStillOpenTrashesTheTarget) {
    struct Case {
        const char* name;
        bool sourceOpen;     // the source is still open while it is renamed
        bool sourceFromHere; // else it was on the drive before the mount
    } cases[] = {
        {"a stored file not written here", false, false},
        {"a file written here and still open", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavesFixture s(false);
        if (!c.sourceFromHere) s.f.emulator.state().add("src.txt", "text/plain", "", "new");
        DosDevice& dos = s.mount();
        std::string target = s.find("Readme.txt")->id;
        FileHandle* open = nullptr;
        if (c.sourceFromHere) {
            ASSERT_TRUE(dos.Open(0, "src.txt", ACTION_FINDOUTPUT, &open).ok());
            ASSERT_EQ(3, dos.Write(open, "new", 3).res1);
            ok(dos.Flush(open), "flush");
            if (!c.sourceOpen) ok(dos.Close(open), "close");
        }
        std::string source = s.find("src.txt")->id;
        int trash = s.trashed();
        ok(dos.Replace(0, "src.txt", 0, "Readme.txt"), "replace");
        if (c.sourceOpen) ok(dos.Close(open), "close");
        EXPECT_EQ(source, s.find("Readme.txt")->id);
        EXPECT_TRUE(s.f.emulator.state().get(target)->trashed);
        EXPECT_EQ(trash + 1, s.trashed());
        EXPECT_EQ("new", readFile(dos, "Readme.txt"));
    }
}

// With write-back, a file made here and removed within write_back_delay of its
// last close goes for good (never sent, or deleted when a flush sent it);
// after that, when it was on the drive before, or without write-back (each
// close sent it), it goes to the trash; and so does a save's backup removed
// after the delay.
TEST(Saves, ScratchFilesGoForGoodWithinTheDelayAndToTheTrashAfter) {
    struct Case {
        const char* name;
        bool madeHere, flushed;
        double after; // seconds between the last close and the removal
        bool trashed;
    } cases[] = {
        {"made here, removed at once", true, false, 0, false},
        {"made here, sent by a flush, removed at once", true, true, 1, false},
        {"made here, removed after the delay", true, true, 61, true},
        {"on the drive before", false, false, 0, true},
    };
    for (bool writeBack : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writeBack ? ", write-back" : ", no write-back"));
            SavesFixture s(writeBack);
            if (!c.madeHere) s.f.emulator.state().add("scratch", "text/plain", "", "swap");
            DosDevice& dos = s.mount();
            if (c.madeHere) {
                FileHandle* fh = nullptr;
                ASSERT_TRUE(dos.Open(0, "scratch", ACTION_FINDOUTPUT, &fh).ok());
                ASSERT_EQ(4, dos.Write(fh, "swap", 4).res1);
                if (c.flushed) ok(dos.Flush(fh), "flush");
                ok(dos.Close(fh), "close");
            }
            std::string id = s.find("scratch") ? s.find("scratch")->id : "";
            int trash = s.trashed();
            s.now += c.after;
            ok(dos.DeleteFile(0, "scratch"), "delete");
            s.flushAll();
            EXPECT_FALSE(s.find("scratch"));
            bool trashed = c.trashed || !writeBack;
            EXPECT_EQ(trash + (trashed ? 1 : 0), s.trashed());
            if (!id.empty()) {
                auto file = s.f.emulator.state().get(id);
                EXPECT_EQ(trashed, file.has_value()) << "in the trash, or gone for good";
            }
            EXPECT_TRUE(requestsTo(s.f.emulator, "/upload/*").empty() ==
                        !(c.madeHere && (c.flushed || !writeBack)))
                << "sent only when flushed or without write-back";
        }
    }
    // A save through a backup name outside the window: the rename and the new
    // file are what they are, and the backup goes to the trash with the id.
    // Within it but removed later: the file kept its id at the new file's
    // close, and the backup (the drive's copy of the old bytes) is trashed.
    for (bool within : {false, true}) {
        SCOPED_TRACE(within ? "written within the delay" : "written after the delay");
        SavesFixture s(true);
        DosDevice& dos = s.mount();
        std::string id = s.find("Readme.txt")->id, old = s.content(id);
        ok(dos.Rename(0, "Readme.txt", 0, "Readme.txt~"), "rename to the backup");
        if (!within) s.now += 61;
        writeFile(dos, "Readme.txt", "saved");
        s.now += 61;
        ok(dos.DeleteFile(0, "Readme.txt~"), "remove the backup");
        s.flushAll();
        EXPECT_EQ(within, id == s.find("Readme.txt")->id);
        EXPECT_EQ("saved", s.content(s.find("Readme.txt")->id));
        EXPECT_EQ(1, s.trashed());
        for (const auto& f : s.f.emulator.state().summary()) {
            if (f.trashed) {
                EXPECT_EQ(old, s.content(f.id)) << "the trash holds the old bytes";
            }
        }
    }
}

// Files waiting in the queue (write-back on, nothing sent before the flush of
// the whole volume), changed again in each way a program changes a file: what
// the handle reads, then what the drive holds after the flush, and how many
// uploads it took. Each change on a new file (queued, never sent) and on a
// stored file (rewritten here, queued).
TEST(Queued, EachChangeOfAQueuedFileReachesTheDriveOnceWithItsLastBytes) {
    const std::string base = "0123456789";
    struct Case {
        const char* name;
        // Changes the queued file "q"; returns what it read through the handle.
        std::function<std::string(DosDevice&)> change;
        const char* title;   // on the drive afterwards ("" none)
        std::string content; // its bytes
        std::string read;
        int uploads;
    } cases[] = {
        {"truncated",
         [](DosDevice& dos) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &fh).ok());
             EXPECT_EQ(4, dos.SetFileSize(fh, 4, OFFSET_BEGINNING).res1);
             dos.Close(fh);
             return readFile(dos, "q");
         },
         "q", "0123", "0123", 1},
        {"extended by a size",
         [](DosDevice& dos) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &fh).ok());
             EXPECT_EQ(12, dos.SetFileSize(fh, 12, OFFSET_BEGINNING).res1);
             dos.Close(fh);
             return readFile(dos, "q");
         },
         "q", std::string("0123456789\0\0", 12), std::string("0123456789\0\0", 12), 1},
        {"appended",
         [](DosDevice& dos) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &fh).ok());
             dos.Seek(fh, 0, OFFSET_END);
             EXPECT_EQ(2, dos.Write(fh, "ab", 2).res1);
             dos.Close(fh);
             return readFile(dos, "q");
         },
         "q", "0123456789ab", "0123456789ab", 1},
        {"read, then written after what was read",
         [](DosDevice& dos) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &fh).ok());
             char got[3] = {};
             EXPECT_EQ(3, dos.Read(fh, got, 3).res1);
             EXPECT_EQ(2, dos.Write(fh, "XY", 2).res1);
             char rest[8] = {};
             LONG n = dos.Read(fh, rest, 8).res1;
             dos.Close(fh);
             return std::string(got, 3) + "|" + std::string(rest, n > 0 ? n : 0);
         },
         "q", "012XY56789", "012|56789", 1},
        {"flushed while open, written again, read through the same handle",
         [](DosDevice& dos) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &fh).ok());
             char got[10] = {};
             EXPECT_EQ(10, dos.Read(fh, got, 10).res1);
             dos.Seek(fh, 0, OFFSET_BEGINNING);
             EXPECT_EQ(1, dos.Write(fh, "A", 1).res1);
             EXPECT_TRUE(dos.Flush(fh).ok());
             EXPECT_EQ(1, dos.Write(fh, "B", 1).res1);
             dos.Seek(fh, 0, OFFSET_BEGINNING);
             EXPECT_EQ(10, dos.Read(fh, got, 10).res1);
             dos.Close(fh);
             return std::string(got, 10);
         },
         "q", "AB23456789", "AB23456789", 2},
        {"renamed",
         [](DosDevice& dos) {
             EXPECT_TRUE(dos.Rename(0, "q", 0, "r").ok());
             return readFile(dos, "r");
         },
         "r", "0123456789", "0123456789", 1},
        {"written again after its close",
         [](DosDevice& dos) {
             writeFile(dos, "q", "new");
             return readFile(dos, "q");
         },
         "q", "new", "new", 1},
        {"removed",
         [](DosDevice& dos) {
             EXPECT_TRUE(dos.DeleteFile(0, "q").ok());
             return readFile(dos, "q");
         },
         "", "", "<open failed>", 0},
    };
    for (bool stored : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stored ? ", a stored file" : ", a new file"));
            SavesFixture s(true);
            std::string id;
            if (stored) id = s.f.emulator.state().add("q", "text/plain", "", "stored before");
            DosDevice& dos = s.mount();
            writeFile(dos, "q", base);
            int trash = s.trashed();
            EXPECT_EQ(c.read, c.change(dos));
            int early = c.uploads > 1 ? 1 : 0; // the flush of an open handle sends at once
            EXPECT_EQ(early, static_cast<int>(requestsTo(s.f.emulator, "/upload/*").size()))
                << "nothing sent before the flush";
            s.flushAll();
            EXPECT_EQ(c.uploads, static_cast<int>(requestsTo(s.f.emulator, "/upload/*").size()));
            EXPECT_TRUE(requestsTo(s.f.emulator, "/docs/securesc/*").empty())
                << "the queued bytes are what the file holds: nothing is fetched back";
            EXPECT_TRUE(stored || (requestsTo(s.f.emulator, "/drive/v2/files/*", "PATCH").empty() &&
                                   requestsTo(s.f.emulator, "/drive/v2/files/*", "PUT").empty()))
                << "a new file's upload carries its name: no change of it after";
            EXPECT_FALSE(s.find(c.title == std::string("r") ? "q" : "r"));
            if (*c.title) {
                auto file = s.find(c.title);
                ASSERT_TRUE(file);
                EXPECT_EQ(c.content, s.content(file->id));
                if (stored) {
                    EXPECT_EQ(id, file->id) << "a stored file keeps its id";
                }
                EXPECT_EQ(trash, s.trashed());
            } else {
                EXPECT_FALSE(s.find("q"));
                // A stored file removed goes to the trash with what the drive held.
                EXPECT_EQ(trash + (stored ? 1 : 0), s.trashed());
                if (stored) {
                    EXPECT_EQ("stored before", s.content(id));
                }
            }
        }
    }
}

// A reader open while a file is rewritten here reads the new bytes once the
// upload has settled, not what it had read ahead of the old ones.
TEST(Queued, AReaderOpenAcrossTheUploadReadsTheNewBytes) {
    SavesFixture s(true);
    s.f.emulator.state().add("q", "text/plain", "", std::string(200000, 'o'));
    DosDevice& dos = s.mount();
    FileHandle* reader = nullptr;
    ASSERT_TRUE(dos.Open(0, "q", ACTION_FINDINPUT, &reader).ok());
    char got[8] = {};
    ASSERT_EQ(8, dos.Read(reader, got, 8).res1);
    FileHandle* writer = nullptr;
    ASSERT_TRUE(dos.Open(0, "q", ACTION_FINDUPDATE, &writer).ok());
    std::string rewrite(200000, 'n');
    ASSERT_EQ(200000, dos.Write(writer, rewrite.data(), 200000).res1);
    dos.Close(writer);
    s.flushAll();
    ASSERT_EQ(0, dos.Seek(reader, 0, OFFSET_BEGINNING).res2);
    ASSERT_EQ(8, dos.Read(reader, got, 8).res1);
    EXPECT_EQ("nnnnnnnn", std::string(got, 8));
    dos.Close(reader);
}

// A rename over a file whose own new content still waits in the queue: the
// renamed content takes its place in the queue, and only it is sent, once.
TEST(Queued, ARenameOverAQueuedFileReplacesWhatWaits) {
    SavesFixture s(true);
    DosDevice& dos = s.mount();
    writeFile(dos, "doc.txt", "first");
    s.flushAll();
    auto before = s.find("doc.txt");
    ASSERT_TRUE(before);
    size_t uploads = requestsTo(s.f.emulator, "/upload/*").size();
    writeFile(dos, "doc.txt", "between");
    writeFile(dos, ".doc.txt.tmp", "saved");
    ok(dos.Replace(0, ".doc.txt.tmp", 0, "doc.txt"), "replace");
    EXPECT_EQ("saved", readFile(dos, "doc.txt"));
    EXPECT_EQ(uploads, requestsTo(s.f.emulator, "/upload/*").size()) << "nothing sent yet";
    s.flushAll();
    auto after = s.find("doc.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(before->id, after->id);
    EXPECT_EQ(before->revisions + 1, after->revisions);
    EXPECT_EQ("saved", s.content(after->id));
    EXPECT_EQ(uploads + 1, requestsTo(s.f.emulator, "/upload/*").size());
    EXPECT_FALSE(s.find(".doc.txt.tmp"));
    EXPECT_EQ(0, s.trashed());
}

// A file whose queued data is removed from the cache folder behind the
// mount's back (a cleaner, a user): the content the mount holds open still
// reaches the drive by the flush, of the whole volume or of a reader's handle
// (fsync), and nothing stays queued.
TEST(Queued, ContentWhoseQueuedDataIsRemovedStillReachesTheDrive) {
    for (bool wholeVolume : {true, false}) {
        SCOPED_TRACE(wholeVolume ? "a sync" : "an fsync");
        SavesFixture s(true);
        DosDevice& dos = s.mount();
        writeFile(dos, "q", "0123456789");
        int removed = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(s.f.config.cacheDir + "/uploads"))
            if (entry.path().extension() == ".data")
                removed += std::filesystem::remove(entry) ? 1 : 0;
        ASSERT_EQ(1, removed);
        if (wholeVolume) {
            s.flushAll();
        } else {
            FileHandle* fh = nullptr;
            ASSERT_TRUE(dos.Open(0, "q", ACTION_FINDINPUT, &fh).ok());
            ok(dos.Flush(fh), "fsync");
            dos.Close(fh);
        }
        EXPECT_EQ(0u, s.f.handler->uploads->size());
        auto file = s.find("q");
        ASSERT_TRUE(file);
        EXPECT_EQ("0123456789", s.content(file->id));
        EXPECT_EQ("0123456789", readFile(dos, "q"));
    }
}

namespace {
// A flush of the whole volume on a thread of its own while the drive holds
// each upload request for stallMs before it acts: constructed, the first
// upload is running (its request on its way); finish() waits for the flush.
class RunningUpload {
  public:
    RunningUpload(SavesFixture& s, int stallMs) : s_(s) {
        emu::Fault stall;
        stall.pattern = "/upload/*";
        stall.kind = emu::Fault::Stall;
        stall.stallMs = stallMs;
        stall.times = 1;
        s.f.emulator.addFault(stall);
        flush_ = std::thread([this] { flushed_ = s_.f.device->Packet(ACTION_FLUSH).ok(); });
        // Running as the emulator sees it: its request stalls there, so
        // that a change made now is made during the upload, whatever the load.
        for (int i = 0; i < 1000 && !(running() && stalled()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(running() && stalled()) << "no upload started";
    }
    ~RunningUpload() { finish(); }
    RunningUpload(const RunningUpload&) = delete;
    RunningUpload& operator=(const RunningUpload&) = delete;
    // Waits for the flush; its outcome.
    bool finish() {
        if (flush_.joinable()) flush_.join();
        return flushed_;
    }

  private:
    bool stalled() const {
        for (const emu::Fault& f : s_.f.emulator.faults())
            if (f.kind == emu::Fault::Stall && f.seen > 0) return true;
        return false;
    }
    bool running() const {
        for (const UploadState& state : s_.f.handler->uploads->states())
            if (state.running) return true;
        return false;
    }
    SavesFixture& s_;
    std::thread flush_;
    bool flushed_ = false;
};

} // namespace

// Each change of a file made while its upload runs (a new file's create, or
// a stored file's new content, on its way to the drive): what the drive holds
// once the queue is done, and the uploads it took. Content the drive holds
// already is not sent again; a change of the file's metadata alone goes as
// metadata; this mount's own change is no conflict with its upload.
TEST(Racing, EachChangeDuringAnUploadReachesTheDrive) {
    struct Case {
        const char* name;
        std::function<void(DosDevice&)> change;
        const char* title;   // on the drive afterwards ("": nothing, not even in the trash)
        std::string content; // its bytes
        const char* mode;    // its mode property ("" none)
        int uploads;
    } cases[] = {
        {"nothing", [](DosDevice&) {}, "q", "0123456789", "", 1},
        {"chmod +x", [](DosDevice& dos) { ok(dos.SetProtection(0, "q", 0), "protect"); }, "q",
         "0123456789", "755", 1},
        {"a date set",
         [](DosDevice& dos) {
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, "q", &stamp), "date");
         },
         "q", "0123456789", "", 1},
        {"written again with the same bytes",
         [](DosDevice& dos) { writeFile(dos, "q", "0123456789"); }, "q", "0123456789", "", 1},
        {"written again with other bytes", [](DosDevice& dos) { writeFile(dos, "q", "new"); }, "q",
         "new", "", 2},
        {"renamed", [](DosDevice& dos) { ok(dos.Rename(0, "q", 0, "r"), "rename"); }, "r",
         "0123456789", "", 1},
        {"a date set, then renamed",
         [](DosDevice& dos) {
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, "q", &stamp), "date");
             ok(dos.Rename(0, "q", 0, "r"), "rename");
         },
         "r", "0123456789", "", 1},
        {"removed", [](DosDevice& dos) { ok(dos.DeleteFile(0, "q"), "delete"); }, "", "", "", 1},
    };
    for (bool stored : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stored ? ", a stored file" : ", a new file"));
            SavesFixture s(true);
            std::string id;
            if (stored) id = s.f.emulator.state().add("q", "text/plain", "", "stored before");
            DosDevice& dos = s.mount();
            int all = static_cast<int>(s.f.emulator.state().summary().size());
            int files = s.onDrive(), trash = s.trashed();
            writeFile(dos, "q", "0123456789");
            {
                RunningUpload running(s, 1500);
                c.change(dos);
                EXPECT_TRUE(running.finish());
            }
            s.flushAll();
            EXPECT_EQ(c.uploads, static_cast<int>(requestsTo(s.f.emulator, "/upload/*").size()));
            // A change made here is no conflict with the upload it raced (a
            // removal may end it refused: nothing of it is wanted).
            for (const auto& r : s.f.emulator.requests())
                EXPECT_TRUE(r.status != 412 || !*c.title)
                    << r.method << " " << r.path << " was refused";
            if (!*c.title) {
                // A stored file goes to the trash; a new one leaves nothing.
                EXPECT_EQ(all, static_cast<int>(s.f.emulator.state().summary().size()))
                    << "nothing new left on the drive";
                EXPECT_EQ(trash + (stored ? 1 : 0), s.trashed());
                EXPECT_TRUE(!stored || s.f.emulator.state().get(id)->trashed);
                continue;
            }
            EXPECT_EQ(trash, s.trashed()) << "nothing in the trash";
            auto file = s.find(c.title);
            ASSERT_TRUE(file);
            EXPECT_EQ(files + (stored ? 0 : 1), s.onDrive()) << "no copy beside it";
            if (stored) {
                EXPECT_EQ(id, file->id);
            }
            EXPECT_EQ(c.content, s.content(file->id));
            EXPECT_EQ(c.mode, modeOf(*file));
            if (std::string(c.name).rfind("a date set", 0) == 0) {
                EXPECT_EQ("2021-10-22T10:00:24.680Z", file->modifiedDate);
            }
            EXPECT_EQ(c.content, readFile(dos, c.title)) << "the mount shows it";
        }
    }
}

namespace {
// Holds the polls that take the queue's ended attempts (a poll signal finds
// nobody to wake) from construction until release: the volume serves the
// next commands before it learns how an upload ended.
class HeldPolls {
  public:
    HeldPolls() {
        HandlerState& state = TheHandlerState();
        std::lock_guard<std::mutex> guard(state.hostLock);
        target_ = std::exchange(state.pollTarget, nullptr);
    }
    ~HeldPolls() { release(); }
    HeldPolls(const HeldPolls&) = delete;
    HeldPolls& operator=(const HeldPolls&) = delete;
    void release() {
        if (target_ == nullptr) return;
        HandlerState& state = TheHandlerState();
        std::lock_guard<std::mutex> guard(state.hostLock);
        state.pollTarget = std::exchange(target_, nullptr);
    }

  private:
    Task* target_ = nullptr;
};

// True once done() is, within about five seconds.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}
} // namespace

// Each change rsync (or another program) makes right after the close of a
// file, when the file's upload has ended on its upload thread but the volume
// has not taken its end yet (write_back_delay=0: the upload starts at the
// close): the change reaches the drive, the queue is left empty (a sync ends
// well, nothing stays stuck), and no name is on the drive twice or left behind.
TEST(Racing, EachChangeAfterAnUploadEndedBeforeTheVolumeTookItReachesTheDrive) {
    const char* date = "2021-10-22T10:00:24.680Z"; // of the stamp below
    struct Case {
        const char* name;
        std::function<void(DosDevice&)> change; // of ".f.Ab12", the file just closed
        const char* title;                      // on the drive afterwards ("" nothing)
        const char* mode;
        bool dated;   // with the date set
        bool ontoDoc; // the content went to the stored file "doc", which keeps its id
    } cases[] = {
        {"a date set",
         [](DosDevice& dos) {
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, ".f.Ab12", &stamp), "date");
         },
         ".f.Ab12", "", true, false},
        {"chmod +x", [](DosDevice& dos) { ok(dos.SetProtection(0, ".f.Ab12", 0), "protect"); },
         ".f.Ab12", "755", false, false},
        {"a date set, then renamed",
         [](DosDevice& dos) {
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, ".f.Ab12", &stamp), "date");
             ok(dos.Rename(0, ".f.Ab12", 0, "f"), "rename");
         },
         "f", "", true, false},
        {"a date set, then renamed over a stored file",
         [](DosDevice& dos) {
             DateStamp stamp{16000, 600, 1234};
             ok(dos.SetFileDate(0, ".f.Ab12", &stamp), "date");
             ok(dos.Replace(0, ".f.Ab12", 0, "doc"), "replace");
         },
         "doc", "", true, true},
        {"renamed over a stored file",
         [](DosDevice& dos) { ok(dos.Replace(0, ".f.Ab12", 0, "doc"), "replace"); }, "doc", "",
         false, true},
        {"removed", [](DosDevice& dos) { ok(dos.DeleteFile(0, ".f.Ab12"), "delete"); }, "", "",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavesFixture s(true);
        s.f.config.writeBackDelay = 0;
        s.f.config.unmountWait = 1;
        std::string doc = s.f.emulator.state().add("doc", "text/plain", "", "stored before");
        DosDevice& dos = s.mount();
        int all = static_cast<int>(s.f.emulator.state().summary().size());
        {
            HeldPolls held;
            writeFile(dos, ".f.Ab12", "0123456789");
            ASSERT_TRUE(waitFor([&] {
                return s.find(".f.Ab12") != nullptr && s.f.handler->uploads->size() == 0;
            })) << "the upload settles on its own thread";
            c.change(dos);
        }
        s.flushAll();
        EXPECT_EQ(0u, s.f.handler->uploads->size()) << "nothing stays queued";
        EXPECT_EQ(0, s.trashed());
        if (!*c.title) {
            EXPECT_EQ(all, static_cast<int>(s.f.emulator.state().summary().size()))
                << "nothing new left on the drive";
            continue;
        }
        auto file = s.find(c.title);
        ASSERT_TRUE(file);
        EXPECT_EQ("0123456789", s.content(file->id));
        EXPECT_EQ("0123456789", readFile(dos, c.title)) << "the mount shows it";
        EXPECT_EQ(c.mode, modeOf(*file));
        if (c.dated) {
            EXPECT_EQ(date, file->modifiedDate);
        }
        if (c.ontoDoc) {
            EXPECT_EQ(doc, file->id);
        }
        if (std::string(c.title) != ".f.Ab12") {
            EXPECT_FALSE(s.find(".f.Ab12")) << "the temporary name is gone from the drive";
        }
        EXPECT_EQ(all + (c.ontoDoc ? 0 : 1),
                  static_cast<int>(s.f.emulator.state().summary().size()))
            << "no name twice, none left behind";
    }
}

// A large file written in sequence goes to the drive as it is written: chunks
// of its session are sent before its close, and the drive holds the last
// content once, as one file (or one more revision of the stored file),
// whatever the writer does after the first chunks went: rewrites their bytes,
// cuts the file, fsyncs it on the way.
TEST(Streamed, ALargeFileGoesAsItIsWrittenAndTheDriveHoldsItsLastBytesOnce) {
    constexpr LONG kPiece = 262144;
    struct Case {
        const char* name;
        bool stored; // the file is on the drive before
        // Run after the first three pieces went; may change what the file holds.
        std::function<void(DosDevice&, FileHandle*, std::string&)> then;
    } cases[] = {
        {"written in sequence", false, nullptr},
        {"a stored file written anew", true, nullptr},
        {"rewritten at its start", false,
         [](DosDevice& dos, FileHandle* fh, std::string& content) {
             ok(dos.ChangeFilePosition(fh, 10, OFFSET_BEGINNING), "seek");
             ASSERT_EQ(4, dos.Write(fh, "XXXX", 4).res1);
             content.replace(10, 4, "XXXX");
             ok(dos.ChangeFilePosition(fh, 0, OFFSET_END), "seek to the end");
         }},
        {"cut", false,
         [](DosDevice& dos, FileHandle* fh, std::string& content) {
             ok(dos.ChangeFileSize(fh, 100000, OFFSET_BEGINNING), "cut");
             content.resize(100000);
             ok(dos.ChangeFilePosition(fh, 0, OFFSET_END), "seek to the end");
         }},
        {"fsynced on the way", false,
         [](DosDevice& dos, FileHandle* fh, std::string&) { ok(dos.Flush(fh), "fsync"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavesFixture s(true);
        s.f.config.resumableThreshold = "256K";
        s.f.config.uploadChunkSize = "256K";
        DosDevice& dos = s.mount();
        std::string id;
        if (c.stored) {
            writeFile(dos, "stream.bin", "old");
            s.flushAll();
            id = s.find("stream.bin")->id;
        }
        s.f.emulator.clearRequests();
        std::string content;
        for (int i = 0; i < 5 * kPiece + 1000; ++i) content += static_cast<char>(i * 7 + (i >> 12));
        FileHandle* fh = nullptr;
        ASSERT_TRUE(dos.Open(0, "stream.bin", ACTION_FINDOUTPUT, &fh).ok());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(kPiece, dos.Write(fh, content.data() + i * kPiece, kPiece).res1);
        auto chunks = [&] {
            std::vector<emu::RequestRecord> out;
            for (const auto& r : requestsTo(s.f.emulator, "/upload/*", "PUT"))
                if (r.query.find("upload_id=") != std::string::npos) out.push_back(r);
            return out;
        };
        for (int i = 0; i < 300 && chunks().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(chunks().empty()) << "the first chunk goes while the file is written";
        EXPECT_EQ("bytes 0-262143/*", headerOf(chunks()[0], "Content-Range"));
        std::string written = content.substr(0, 3 * kPiece);
        if (c.then) c.then(dos, fh, written);
        written += content.substr(3 * kPiece);
        ASSERT_EQ(static_cast<LONG>(content.size() - 3 * kPiece),
                  dos.Write(fh, content.data() + 3 * kPiece,
                            static_cast<LONG>(content.size() - 3 * kPiece))
                      .res1);
        ok(dos.Close(fh), "close");
        s.flushAll();
        auto file = s.find("stream.bin");
        ASSERT_TRUE(file);
        EXPECT_EQ(written, s.content(file->id));
        if (c.stored) {
            EXPECT_EQ(id, file->id);
            EXPECT_EQ(2, file->revisions);
        }
        int named = 0;
        for (const auto& f : s.f.emulator.state().summary()) named += f.title == "stream.bin";
        EXPECT_EQ(1, named);
        EXPECT_EQ(0, s.trashed());
        // The stream's session, opened before the length was known, declares none.
        std::vector<emu::RequestRecord> starts;
        for (const auto& r : requestsTo(s.f.emulator, "/upload/*", c.stored ? "PUT" : "POST"))
            if (r.query.find("upload_id=") == std::string::npos) starts.push_back(r);
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ("", headerOf(starts[0], "X-Upload-Content-Length"));
        if (!c.then) {
            EXPECT_EQ(1u, starts.size()) << "one session sent it all";
        }
    }
}
