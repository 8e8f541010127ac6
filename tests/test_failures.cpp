// Failures keep their meaning: what the back-end reports as the kind of a
// failure, the DOS error a volume operation picks from it, and the errno the
// bridge turns that into, end to end through the DOS client.
#include "backend/cloud_failure.h"
#include "fuse/errno_map.h"
#include "support/drive_fixture.h"
#include "volume/failure_codes.h"

#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <functional>

namespace {

// Wraps a reason in a JSON error body. The code inside stays 403 even for cases whose HTTP status
// is 400, 401, 404, 412 or 500, so the reason is the only part of the body that varies.
std::string errorBody(const char* reason) {
    return std::string(R"({"error": {"errors": [{"domain": "global", "reason": ")") + reason +
           R"(", "message": "m"}], "code": 403, "message": "m"}})";
}

// Each row is one finished or broken exchange, put into an HttpResult by hand, so no network is
// needed. Status 403 is where the body decides: storageQuotaExceeded gives QuotaFull,
// userRateLimitExceeded gives Service, and a body that is not JSON falls back to Refused.
TEST(FailureKinds, EachExchangeStandsForWhatHappened) {
    struct Case {
        // False when curl gave up; curlCode then says why, and status may still be 200 if the
        // answer broke off after its header. Completed rows carry curlCode 0.
        bool completed;
        int curlCode;
        long status;
        std::string body;
        CloudFailure kind;
        bool mayHaveActed; // the service may have carried the request out
    } cases[] = {
        {false, CURLE_COULDNT_CONNECT, 0, "", CloudFailure::Network, false},
        {false, CURLE_COULDNT_RESOLVE_HOST, 0, "", CloudFailure::Network, false},
        {false, CURLE_PEER_FAILED_VERIFICATION, 0, "", CloudFailure::Network, false},
        {false, CURLE_OPERATION_TIMEDOUT, 0, "", CloudFailure::Network, true},
        {false, CURLE_PARTIAL_FILE, 200, "{\"ki", CloudFailure::Network, true},
        {false, CURLE_RECV_ERROR, 0, "", CloudFailure::Network, true},
        {false, CURLE_WRITE_ERROR, 200, "", CloudFailure::Service, true},
        {false, CURLE_UNSUPPORTED_PROTOCOL, 0, "", CloudFailure::Refused, false},
        {true, 0, 500, errorBody("backendError"), CloudFailure::Service, true},
        {true, 0, 503, "", CloudFailure::Service, true},
        {true, 0, 429, errorBody("rateLimitExceeded"), CloudFailure::Service, false},
        {true, 0, 400, errorBody("invalid"), CloudFailure::Service, false},
        {true, 0, 401, errorBody("authError"), CloudFailure::Refused, false},
        {true, 0, 403, errorBody("storageQuotaExceeded"), CloudFailure::QuotaFull, false},
        {true, 0, 403, errorBody("quotaExceeded"), CloudFailure::QuotaFull, false},
        {true, 0, 403, errorBody("userRateLimitExceeded"), CloudFailure::Service, false},
        {true, 0, 403, errorBody("rateLimitExceeded"), CloudFailure::Service, false},
        {true, 0, 403, errorBody("insufficientPermissions"), CloudFailure::Refused, false},
        {true, 0, 403, "<html>forbidden</html>", CloudFailure::Refused, false},
        {true, 0, 404, errorBody("notFound"), CloudFailure::NotFound, false},
        {true, 0, 410, "", CloudFailure::NotFound, false},
        {true, 0, 412, errorBody("conditionNotMet"), CloudFailure::Changed, false},
        {true, 0, 200, "", CloudFailure::Service, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.curlCode) + " " + c.body);
        // A new result for each row, so that no field is carried over from the row before.
        HttpResult r;
        r.completed = c.completed;
        r.curlCode = c.curlCode;
        r.status = c.status;
        // Follows the body: the cut-off answer of the CURLE_PARTIAL_FILE row counts 4 bytes.
        r.received = static_cast<uint32_t>(c.body.size());
        // Compares names rather than enum values, so a mismatch prints words. The std::string on
        // one side makes it a comparison of characters, not of pointers.
        EXPECT_EQ(failureName(c.kind), std::string(failureName(classifyFailure(r, c.body))));
        // Takes the result without the body, so the kind alone does not settle it: 429 and 503 are
        // both Service, yet a 429 was turned away before anything was done and a 503 may have been
        // acted on.
        EXPECT_EQ(c.mayHaveActed, mayHaveActed(r));
    }
}

// Follows a kind through both mappings. The use makes a difference for Refused: reading gives
// ERROR_READ_PROTECTED and changing gives ERROR_WRITE_PROTECTED, which both end as EACCES.
TEST(FailureCodes, EachKindHasItsDosErrorAndErrno) {
    struct Case {
        CloudFailure kind;
        CloudUse use;
        LONG dosError;
        int error;
    } cases[] = {
        {CloudFailure::Network, CloudUse::Reading, ERROR_DISK_NOT_VALIDATED, EIO},
        {CloudFailure::Network, CloudUse::Changing, ERROR_DISK_NOT_VALIDATED, EIO},
        {CloudFailure::Service, CloudUse::Reading, ERROR_DISK_NOT_VALIDATED, EIO},
        {CloudFailure::Service, CloudUse::Changing, ERROR_DISK_NOT_VALIDATED, EIO},
        {CloudFailure::QuotaFull, CloudUse::Changing, ERROR_DISK_FULL, ENOSPC},
        {CloudFailure::QuotaFull, CloudUse::Reading, ERROR_DISK_FULL, ENOSPC},
        {CloudFailure::Refused, CloudUse::Reading, ERROR_READ_PROTECTED, EACCES},
        {CloudFailure::Refused, CloudUse::Changing, ERROR_WRITE_PROTECTED, EACCES},
        {CloudFailure::NotFound, CloudUse::Reading, ERROR_OBJECT_NOT_FOUND, ENOENT},
        {CloudFailure::NotFound, CloudUse::Changing, ERROR_OBJECT_NOT_FOUND, ENOENT},
        {CloudFailure::None, CloudUse::Changing, ERROR_DISK_NOT_VALIDATED, EIO},
        {CloudFailure::Interrupted, CloudUse::Reading, ERROR_BREAK, EINTR},
        {CloudFailure::Interrupted, CloudUse::Changing, ERROR_BREAK, EINTR},
        {CloudFailure::TooLarge, CloudUse::Reading, ERROR_OBJECT_TOO_LARGE, EFBIG},
        // a change refused as the drive's version moved on, tried again and refused again
        {CloudFailure::Changed, CloudUse::Changing, ERROR_OBJECT_IN_USE, EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(failureName(c.kind)) +
                     (c.use == CloudUse::Reading ? " reading" : " changing"));
        EXPECT_EQ(c.dosError, dosErrorFor(c.kind, c.use));
        // Feeds the DOS error that was really picked into the errno map, not the one in the table,
        // so the two steps are checked as a chain.
        EXPECT_EQ(c.error, DosErrorToErrno(dosErrorFor(c.kind, c.use)));
    }
}

// Every change through the DOS client, failed by each kind of answer: the
// caller is told why, and neither the drive nor the volume's view changed.
TEST(FailureCodes, ChangesThatFailTellWhy) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    // With the root known beforehand, the changes below find Readme.txt without asking the drive,
    // and the reading case has just the listing of Photos left to fail.
    DosReply root = dos.Lock(0, "", SHARED_LOCK); // lists the root
    ASSERT_TRUE(root.ok());
    dos.UnLock(static_cast<BPTR>(root.res1));
    // The errno columns agree in these rows although the DOS errors behind them can differ, as
    // they do for a refusal.
    struct Answer {
        const char* name;
        int status;
        const char* reason;
        int error; // errno when changing
        int readingError;
    } answers[] = {
        {"a service failure", 500, "backendError", EIO, EIO},
        {"a refused token", 401, "authError", EACCES, EACCES},
        {"a full quota", 403, "storageQuotaExceeded", ENOSPC, ENOSPC},
        {"no permission", 403, "insufficientPermissions", EACCES, EACCES},
        {"nothing there", 404, "notFound", ENOENT, ENOENT},
    };
    // Method and path select the requests that the fault hits; they must match what the operation
    // sends, or it would succeed and its own checks would fail.
    struct Operation {
        const char* name;
        const char* method;
        const char* path;
        bool reading;
        // Runs the operation on a name of its own; returns res2 of the failed step.
        std::function<intptr_t(const std::string&)> run;
        // The drive holds what it held before.
        std::function<bool(const std::string&)> unchanged;
    };
    // Looks at both sides: the emulator has no file of that name, and the volume answers a lookup
    // with "not found" instead of showing an entry for the failed change.
    auto absent = [&](const std::string& name) {
        return f.idOf(name).empty() &&
               dos.Lock(0, name.c_str(), SHARED_LOCK).res2 == ERROR_OBJECT_NOT_FOUND;
    };
    // Being there is not enough, since rm is sent as a PATCH on the file: it must not be marked
    // trashed either. The lock is given back at once so that it does not stand in the way of the
    // next rm or mv.
    auto readmeKept = [&](const std::string&) {
        DosReply lock = dos.Lock(0, "Readme.txt", SHARED_LOCK);
        if (lock.ok()) dos.UnLock(static_cast<BPTR>(lock.res1));
        return !f.idOf("Readme.txt").empty() &&
               !f.emulator.state().get(f.idOf("Readme.txt"))->trashed && lock.ok();
    };
    // The lambdas hold references to the fixture, the device and the helpers above, all of which
    // live to the end of the test.
    Operation operations[] = {
        {"mkdir", "POST", "/drive/v2/files", false,
         [&](const std::string& name) {
             DosReply r = dos.CreateDir(0, name.c_str());
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         absent},
        {"an empty new file", "POST", "/upload/drive/v2/files", false,
         [&](const std::string& name) {
             FileHandle* fh = nullptr;
             // Opening for output succeeds with the fault already in force, because the new file
             // is sent at Close. Close is therefore the step whose res2 is returned, even when
             // nothing was written.
             EXPECT_TRUE(dos.Open(0, name.c_str(), ACTION_FINDOUTPUT, &fh).ok());
             DosReply r = dos.Close(fh);
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         absent},
        {"a written new file", "POST", "/upload/drive/v2/files", false,
         [&](const std::string& name) {
             FileHandle* fh = nullptr;
             EXPECT_TRUE(dos.Open(0, name.c_str(), ACTION_FINDOUTPUT, &fh).ok());
             EXPECT_EQ(3, dos.Write(fh, "abc", 3).res1) << "writes are local until the commit";
             DosReply r = dos.Close(fh);
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         absent},
        {"rm", "PATCH", "/drive/v2/files/*", false,
         [&](const std::string&) {
             // Every answer is tried on the same Readme.txt, so a failed delete that removed it
             // from the volume's view would also spoil the following rounds.
             DosReply r = dos.DeleteFile(0, "Readme.txt");
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         readmeKept},
        {"mv", "PATCH", "/drive/v2/files/*", false,
         [&](const std::string& name) {
             DosReply r = dos.Rename(0, "Readme.txt", 0, name.c_str());
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         [&](const std::string& name) { return readmeKept(name) && absent(name); }},
        {"listing a folder", "GET", "/drive/v2/files", true,
         [&](const std::string&) {
             // holiday.jpg can be found by listing Photos alone. A failed listing must not be
             // remembered as an empty folder, or later rounds would report "not found" instead of
             // their own error.
             DosReply r = dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK);
             EXPECT_FALSE(r.ok());
             return r.res2;
         },
         [&](const std::string&) { return true; }},
    };
    int n = 0;
    for (const Operation& op : operations) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(op.name) + ", " + a.name);
            // Numbered across all rounds, failed1 to failed30 for 6 operations and 5 answers, so
            // that a leftover of one round cannot be taken for the result of another.
            std::string name = "failed" + std::to_string(++n);
            emu::Fault fault;
            fault.method = op.method;
            fault.pattern = op.path;
            fault.status = a.status;
            fault.reason = a.reason;
            // Zero keeps the fault in force until it is cleared. With the default, a request that
            // is sent again would get through, as the test after this one relies on.
            fault.times = 0;
            f.emulator.clearFaults();
            f.emulator.addFault(fault);
            intptr_t dosError = op.run(name);
            EXPECT_EQ(op.reading ? a.readingError : a.error,
                      DosErrorToErrno(static_cast<LONG>(dosError)))
                << dosError;
            // Must come before the check below, whose lookups may need a listing that the fault
            // would otherwise fail.
            f.emulator.clearFaults();
            EXPECT_TRUE(op.unchanged(name));
        }
    }
}

// A change answered with "not now" (a 503 that names when to come back, or a
// 429) was not taken: it is sent again after the wait and goes through once.
TEST(FailureCodes, AChangeTheServerDidNotTakeIsSentAgain) {
    struct Answer {
        int status;
        const char* reason;
        int retryAfter;
    } answers[] = {{503, "backendError", 2}, {429, "rateLimitExceeded", 0}};
    int n = 0;
    for (const Answer& a : answers) {
        // A new drive for each answer: the mv of the first round has renamed Readme.txt, and the
        // second round needs it under its old name.
        DriveFixture f;
        DosDevice& dos = f.mount();
        struct Change {
            const char* name;
            const char* method;
            const char* path;
            std::function<DosReply(const std::string&)> run;
        } changes[] = {
            {"mkdir", "POST", "/drive/v2/files",
             [&](const std::string& name) { return dos.CreateDir(0, name.c_str()); }},
            {"mv", "PATCH", "/drive/v2/files/*",
             [&](const std::string& name) { return dos.Rename(0, "Readme.txt", 0, name.c_str()); }},
        };
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(a.status) +
                         " Retry-After " + std::to_string(a.retryAfter));
            std::string name = "again" + std::to_string(++n);
            // The count is left at its default, which fails one request and lets the repeated one
            // through.
            emu::Fault fault;
            fault.method = c.method;
            fault.pattern = c.path;
            fault.status = a.status;
            fault.reason = a.reason;
            fault.retryAfter = a.retryAfter;
            f.emulator.addFault(fault);
            // Forgets what the mount and the earlier change sent, so that the count below covers
            // this change alone.
            f.emulator.clearRequests();
            DosReply r = c.run(name);
            EXPECT_TRUE(r.ok()) << r.res2;
            EXPECT_FALSE(f.idOf(name).empty());
            int sent = 0;
            for (const auto& request : f.emulator.requests())
                sent += request.method == c.method ? 1 : 0;
            // The refused request and its repeat. One would mean that it was not sent again, three
            // that it was repeated after it had gone through.
            EXPECT_EQ(2, sent);
            f.emulator.clearFaults();
        }
    }
}

TEST(FailureCodes, AServerThatIsGoneIsAnInputOutputError) {
    DriveFixture f;
    // A connection kept from before the stop may take a request and never answer.
    f.config.stallTimeout = 3;
    DosDevice& dos = f.mount();
    // Done while the server still runs: rm and mv need to know Readme.txt, and so does the lookup
    // at the end, which is answered with the server gone.
    DosReply root = dos.Lock(0, "", SHARED_LOCK); // lists the root
    ASSERT_TRUE(root.ok());
    dos.UnLock(static_cast<BPTR>(root.res1));
    f.emulator.stop();
    struct Case {
        const char* name;
        std::function<DosReply()> run;
    } cases[] = {
        {"mkdir", [&] { return dos.CreateDir(0, "NewDir"); }},
        {"rm", [&] { return dos.DeleteFile(0, "Readme.txt"); }},
        {"mv", [&] { return dos.Rename(0, "Readme.txt", 0, "Other.txt"); }},
        {"listing", [&] { return dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the waits recorded so far, so that those seen below belong to this call.
        f.time->clear();
        DosReply r = c.run();
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(EIO, DosErrorToErrno(static_cast<LONG>(r.res2)));
        // The first call finds out that the server is gone and may wait between attempts. The
        // addresses can be compared because c is a reference into the array, not a copy.
        if (&c != &cases[0]) {
            EXPECT_TRUE(f.time->waits().empty())
                << "once the server is known to be gone, a call makes one attempt";
        }
    }
    // What the volume knows still answers.
    DosReply known = dos.Lock(0, "Readme.txt", SHARED_LOCK);
    EXPECT_TRUE(known.ok());
    dos.UnLock(static_cast<BPTR>(known.res1));
}

// A caller that gives up (a signal through FUSE, Ctrl-C on AmigaOS) is let go at
// once, with ERROR_BREAK, while the drive has not answered.
TEST(FailureCodes, ACallerThatGivesUpIsLetGoAtOnce) {
    DriveFixture f;
    DosDevice& dos = f.mount();
    emu::Fault slow;
    slow.method = "GET";
    slow.pattern = "/drive/v2/files";
    slow.kind = emu::Fault::Stall;
    // Far longer than the 200 ms after which the caller gives up and above the 4000 ms limit
    // checked below, so a call that sat out the stall would fail the test, while a slow machine
    // still has 3.8 s to spare.
    slow.stallMs = 6000;
    slow.times = 0;
    f.emulator.addFault(slow);
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    // Measured from start, which was taken just before; once 200 ms have passed the check stays
    // true for every later call.
    dos.setBreakCheck([&] { return elapsed() > std::chrono::milliseconds(200); });
    DosReply r = dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK); // lists the root, then Photos
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(ERROR_BREAK, r.res2);
    EXPECT_LT(elapsed(), std::chrono::milliseconds(4000)) << "not held until the answer";
    // Has to go before the next call, which would otherwise be broken off at once, the 200 ms
    // being long over. It also refers to locals of this test.
    dos.setBreakCheck(nullptr);
    f.emulator.clearFaults();
    DosReply later = dos.Lock(0, "Photos/holiday.jpg", SHARED_LOCK);
    EXPECT_TRUE(later.ok()) << "the next call is served as usual";
    if (later.ok()) dos.UnLock(static_cast<BPTR>(later.res1));
}

} // namespace
