// Lost answers: when the answer to a create, a folder creation, an upload, a
// rename or a trash is cut or dropped after the service carried it out, the caller is told
// what the drive holds, and the volume's view agrees; when the service did not
// carry it out, the caller is told it failed and nothing changed.
#include "fuse/errno_map.h"
#include "support/drive_fixture.h"

#include <cerrno>
#include <functional>

namespace {

// Entries titled title that are not in the trash.
int countTitled(DriveFixture& f, const std::string& title) {
    int n = 0;
    for (const auto& file : f.emulator.state().summary())
        if (file.title == title && !file.trashed) n++;
    return n;
}

bool locks(DosDevice& dos, const char* name) {
    DosReply r = dos.Lock(0, name, SHARED_LOCK);
    if (r.ok()) dos.UnLock(static_cast<BPTR>(r.res1));
    return r.ok();
}

TEST(LostReplies, TheCallerAndTheViewAgreeWithTheDrive) {
    struct Answer {
        const char* name;
        emu::Fault::Kind kind;
        int status;
        bool carriedOut; // the service carried the change out before the answer went
    } answers[] = {
        {"an answer dropped", emu::Fault::Drop, 200, true},
        {"an answer cut short", emu::Fault::Truncate, 200, true},
        {"a 500 before any change", emu::Fault::Status, 500, false},
        {"an empty 200 before any change", emu::Fault::Empty, 200, false},
    };
    struct Operation {
        const char* name;
        const char* method;
        const char* path;
        // Runs the operation; true when the caller was told it worked. error
        // receives the DOS error of a failure.
        std::function<bool(DriveFixture&, DosDevice&, intptr_t& error)> run;
        // What the drive and the view hold afterwards, for a change carried out
        // or not.
        std::function<void(DriveFixture&, DosDevice&, bool carriedOut)> check;
        // Settings before the mount (none: the defaults).
        std::function<void(DriveFixture&)> prepare = nullptr;
    } operations[] = {
        {"mkdir", "POST", "/drive/v2/files",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             DosReply r = dos.CreateDir(0, "Lost");
             if (r.ok()) dos.UnLock(static_cast<BPTR>(r.res1));
             error = r.res2;
             return r.ok();
         },
         [](DriveFixture& f, DosDevice& dos, bool carriedOut) {
             EXPECT_EQ(carriedOut ? 1 : 0, countTitled(f, "Lost"));
             EXPECT_EQ(carriedOut, locks(dos, "Lost"));
             if (!carriedOut) return;
             f.emulator.clearFaults();
             EXPECT_EQ(ERROR_OBJECT_EXISTS, dos.CreateDir(0, "Lost").res2) << "no second folder";
             EXPECT_EQ(1, countTitled(f, "Lost"));
         }},
        {"a new file written", "POST", "/upload/drive/v2/files",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "lost.txt", ACTION_FINDOUTPUT, &fh).ok());
             DosReply written = dos.Write(fh, "hello", 5);
             DosReply closed = dos.Close(fh);
             error = written.res1 == 5 ? closed.res2 : written.res2;
             return written.res1 == 5 && closed.ok();
         },
         [](DriveFixture& f, DosDevice& dos, bool carriedOut) {
             EXPECT_EQ(carriedOut ? 1 : 0, countTitled(f, "lost.txt")) << "no empty twin";
             EXPECT_EQ(carriedOut, locks(dos, "lost.txt"));
             if (carriedOut) {
                 EXPECT_EQ("hello", f.emulator.state().get(f.idOf("lost.txt"))->content());
             }
         }},
        // Uploads: when every answer is lost, the drive's MD5 of the content
        // tells whether it arrived.
        {"an existing file replaced", "PUT", "/upload/drive/v2/files/*",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT, &fh).ok());
             DosReply written = dos.Write(fh, "replaced", 8);
             DosReply closed = dos.Close(fh);
             error = closed.res2;
             return written.res1 == 8 && closed.ok();
         },
         [](DriveFixture& f, DosDevice&, bool carriedOut) {
             EXPECT_EQ(1, countTitled(f, "Readme.txt"));
             std::string content = f.emulator.state().get(f.idOf("Readme.txt"))->content();
             EXPECT_EQ(carriedOut, content == "replaced") << content;
         }},
        // As many bytes as the drive holds: only the MD5 tells the two apart.
        {"an existing file replaced by as many other bytes", "PUT", "/upload/drive/v2/files/*",
         [](DriveFixture& f, DosDevice& dos, intptr_t& error) {
             std::string other(f.emulator.state().get(f.idOf("Readme.txt"))->content().size(), 'z');
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "Readme.txt", ACTION_FINDOUTPUT, &fh).ok());
             DosReply written = dos.Write(fh, other.data(), static_cast<LONG>(other.size()));
             DosReply closed = dos.Close(fh);
             error = closed.res2;
             return written.res1 == static_cast<LONG>(other.size()) && closed.ok();
         },
         [](DriveFixture& f, DosDevice&, bool carriedOut) {
             std::string content = f.emulator.state().get(f.idOf("Readme.txt"))->content();
             EXPECT_EQ(carriedOut, content == std::string(content.size(), 'z')) << content;
         }},
        {"a new file sent in a resumable session", "PUT", "/upload/*?*upload_id=*",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, "sent.bin", ACTION_FINDOUTPUT, &fh).ok());
             std::string bytes(300 * 1024, 'b');
             DosReply written = dos.Write(fh, bytes.data(), static_cast<LONG>(bytes.size()));
             DosReply closed = dos.Close(fh);
             error = closed.res2;
             return written.res1 == static_cast<LONG>(bytes.size()) && closed.ok();
         },
         [](DriveFixture& f, DosDevice& dos, bool carriedOut) {
             EXPECT_EQ(carriedOut ? 1 : 0, countTitled(f, "sent.bin"));
             EXPECT_EQ(carriedOut, locks(dos, "sent.bin"));
             if (carriedOut) {
                 EXPECT_EQ(std::string(300 * 1024, 'b'),
                           f.emulator.state().get(f.idOf("sent.bin"))->content());
             }
         },
         [](DriveFixture& f) {
             f.config.resumableThreshold = "256K";
             f.config.uploadChunkSize = "512K"; // one chunk: later ones would wait for answers
         }},
        {"rm", "PATCH", "/drive/v2/files/*",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             DosReply r = dos.DeleteFile(0, "Readme.txt");
             error = r.res2;
             return r.ok();
         },
         [](DriveFixture& f, DosDevice& dos, bool carriedOut) {
             EXPECT_EQ(carriedOut ? 0 : 1, countTitled(f, "Readme.txt"));
             EXPECT_EQ(!carriedOut, locks(dos, "Readme.txt"));
         }},
        {"mv", "PATCH", "/drive/v2/files/*",
         [](DriveFixture&, DosDevice& dos, intptr_t& error) {
             DosReply r = dos.Rename(0, "Readme.txt", 0, "Documents/Moved.txt");
             error = r.res2;
             return r.ok();
         },
         [](DriveFixture& f, DosDevice& dos, bool carriedOut) {
             EXPECT_EQ(carriedOut ? 1 : 0, countTitled(f, "Moved.txt"));
             EXPECT_EQ(carriedOut ? 0 : 1, countTitled(f, "Readme.txt"));
             EXPECT_EQ(carriedOut, locks(dos, "Documents/Moved.txt"));
             EXPECT_EQ(!carriedOut, locks(dos, "Readme.txt"));
         }},
    };
    for (const Operation& op : operations) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(op.name) + ", " + a.name);
            DriveFixture f;
            if (op.prepare) op.prepare(f);
            DosDevice& dos = f.mount();
            ASSERT_TRUE(locks(dos, "Documents")) << "the root and Documents are listed";
            emu::Fault fault;
            fault.kind = a.kind;
            fault.status = a.status;
            fault.cutAfter = 10;
            fault.method = op.method;
            fault.pattern = op.path;
            fault.times = 0;
            f.emulator.addFault(fault);
            intptr_t error = 0;
            EXPECT_EQ(a.carriedOut, op.run(f, dos, error));
            if (!a.carriedOut) {
                EXPECT_EQ(EIO, DosErrorToErrno(static_cast<LONG>(error))) << error;
            }
            op.check(f, dos, a.carriedOut);
        }
    }
}

} // namespace
