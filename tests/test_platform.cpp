// The host platform: signals, ports, the relay's ordering, the DOS list, dates,
// requesters and assigns.
#include "handler/command_relay.h"
#include "platform/assigns.h"
#include "platform/bcpl_strings.h"
#include "platform/bulk_memory.h"
#include "platform/dos_list.h"
#include "platform/dos_process.h"
#include "platform/dos_time.h"
#include "platform/exec_memory.h"
#include "platform/exec_ports.h"
#include "platform/requester.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Exercises the host platform layer through its public calls, checking what the code above it
// relies on. Signals, ports, the relay and the DOS list are driven from two threads, with atomics
// or a join fixing the order so that no result depends on timing. Dates, counted strings, bulk
// buffers, requesters and paths run on one thread, largely from tables of input and expected
// output. The clock, the requester backend and the assigns are set through global calls, so a test
// that replaces the clock or the backend ends by passing nullptr.
TEST(Signals, AreLatchedAndWaitClearsOnlyWhatItReturns) {
    std::atomic<Task*> other{nullptr};
    std::atomic<bool> go{false};
    ULONG got1 = 0, got2 = 0, left = 0;
    std::thread t([&] {
        other = FindTask();
        // The main thread sends bits 31 and 30 by number, so the test also relies on a fresh
        // thread being given those two, highest first.
        int a = AllocSignal(-1), b = AllocSignal(-1);
        EXPECT_NE(a, b);
        // Raised only after the task pointer and both bits exist; a signal sent earlier would have
        // no valid target.
        go = true;
        while (SetSignal(0, 0) == 0) std::this_thread::yield(); // both sent before any wait
        got1 = Wait(1u << a);                                   // returns at once
        // With both arguments zero this changes no bit and just reads what is pending, here after
        // the first wait took its own bit.
        left = SetSignal(0, 0);
        got2 = Wait(1u << b);
        FreeSignal(a);
        FreeSignal(b);
    });
    while (!go) std::this_thread::yield();
    // Both bits go in one call, so the thread's spin on a nonzero set can't end with just one of
    // them there.
    Signal(other, (1u << 31) | (1u << 30));
    t.join();
    EXPECT_EQ(1u << 31, got1);
    EXPECT_EQ(1u << 30, left & (1u << 30)) << "the other bit stays set";
    EXPECT_EQ(1u << 30, got2);
}

TEST(Ports, QueueInOrderSignalTheirTaskAndAreFoundByName) {
    MsgPort* port = CreateMsgPort();
    ASSERT_NE(nullptr, port);
    AddPort(port, "test port");
    EXPECT_EQ(port, FindPort("test port"));
    EXPECT_EQ(nullptr, FindPort("other port"));
    // The port hands back these very objects, so they are declared outside the sender thread and
    // outlive it.
    Message m1, m2;
    std::thread sender([&] {
        PutMsg(FindPort("test port"), &m1);
        PutMsg(FindPort("test port"), &m2);
    });
    // Joining first puts both messages in the queue before the port is read, so the wait below has
    // nothing to wait for.
    sender.join();
    // WaitPort only looks at the head of the queue; the GetMsg after it still returns the same
    // message and is what removes it.
    EXPECT_EQ(&m1, WaitPort(port));
    EXPECT_EQ(&m1, GetMsg(port));
    EXPECT_EQ(&m2, GetMsg(port));
    EXPECT_EQ(nullptr, GetMsg(port));
    // The name has to leave the public list while the port still exists, or FindPort could return
    // a deleted port.
    RemPort(port);
    EXPECT_EQ(nullptr, FindPort("test port"));
    DeleteMsgPort(port);
}

// The relay as the handler process and the task process use it: every value the
// sender stored is seen by the executor and every result by the sender, whether
// the completion comes before or after the sender waits.
TEST(Relay, StrictAlternationKeepsEveryValue) {
    std::atomic<bool> ready{false};
    HandlerState state;
    TaskCommand& command = state.command;
    // The handler's half of the state is filled in before the process is created, because the
    // process signals back through it.
    state.handlerProcess = FindTask();
    int bit = AllocSignal(-1);
    state.handlerSignalMask = 1u << bit;
    Process* task = nullptr;
    NewProcTags tags;
    tags.NP_Name = "relay-test";
    tags.NP_Entry = [&] {
        // The new process fills in its own half and raises ready last; the first command needs
        // both the task pointer and the mask.
        state.taskProcess = FindTask();
        int own = AllocSignal(-1);
        state.taskSignalMask = 1u << own;
        ready = true;
        for (;;) {
            Wait(state.taskSignalMask);
            // Copied before the completion is signalled: from then on the sender may overwrite the
            // command with the next one.
            uint32_t code = command.code;
            command.result = command.arg1 + command.arg2;
            // The length of the received text travels back as the error value, which shows the
            // sender how much of it arrived.
            command.error = static_cast<int32_t>(std::strlen(command.text));
            if (command.arg3 % 2 == 0) std::this_thread::yield(); // complete late
            Signal(state.handlerProcess, state.handlerSignalMask);
            // Tested after the completion is sent, so the sender of TCMD_DIE is released too. From
            // here the task uses only its own locals, not the state on the test's stack.
            if (code == TCMD_DIE) break;
        }
        FreeSignal(own);
    };
    task = CreateNewProc(tags);
    ASSERT_NE(nullptr, task);
    while (!ready) std::this_thread::yield();
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        if (i % 3 == 0) std::this_thread::yield(); // the completion may arrive before the wait
        // Lengths run from 0 to 599 and cross the limit: 511 characters arrive whole, 512 arrive
        // as 511.
        text.assign(static_cast<size_t>(i % 600), 'x');
        SendTaskCommand(state, TCMD_LOG, text.c_str(), i, 2 * i, i);
        // The task adds arg1 and arg2, i + 2i, so a value left over from the round before would
        // show as 3(i - 1).
        ASSERT_EQ(3 * i, command.result);
        ASSERT_EQ(std::min(i % 600, 511), command.error) << "text cut at 511";
    }
    SendTaskCommand(state, TCMD_DIE, "", 0, 0, 0);
    FreeSignal(bit);
}

TEST(DosList, AttemptAnswersBusyWhileAnotherTaskHoldsIt) {
    ASSERT_NE(nullptr, AttemptLockDosList(LDF_VOLUMES | LDF_WRITE));
    // A pointer that is neither null nor real, so the null expected below must come from the
    // attempt itself.
    DosList* fromOther = reinterpret_cast<DosList*>(2);
    std::thread([&] { fromOther = AttemptLockDosList(LDF_VOLUMES | LDF_WRITE); }).join();
    EXPECT_EQ(nullptr, fromOther);
    std::thread([&] { UnLockDosList(LDF_VOLUMES | LDF_WRITE); }).join(); // released by another task
    EXPECT_NE(nullptr, AttemptLockDosList(LDF_VOLUMES));
    UnLockDosList(LDF_VOLUMES);
}

TEST(DateStamps, FromTheHostClockInUtc) {
    using std::chrono::microseconds;
    // Day 0 is 1978-01-01 and a tick is a fiftieth of a second. The last row is 1263472496 s after
    // day 0: 14623 days leave 45296 s, which is minute 754 and 56 s, or 2800 ticks. Before day 0
    // the day rounds down, so minute and tick stay positive.
    struct Case {
        int64_t unixSeconds;
        LONG days, minute, tick;
    } cases[] = {{252460800, 0, 0, 0},            // 1978-01-01
                 {252460800 - 1, -1, 1439, 2950}, // 1977-12-31 23:59:59
                 {1515933296, 14623, 754, 2800}}; // 2018-01-14 12:34:56
    for (const Case& c : cases) {
        DateStamp d = DateStampFromUnix(microseconds(c.unixSeconds * 1000000));
        EXPECT_EQ(c.days, d.ds_Days);
        EXPECT_EQ(c.minute, d.ds_Minute);
        EXPECT_EQ(c.tick, d.ds_Tick);
        EXPECT_EQ(c.unixSeconds, UnixSecondsFromDateStamp(d)) << "and back";
    }
    // The last row shows the sum with a negative day: -86400 + 1439 * 60 + 59 = -1.
    struct Seconds {
        DateStamp stamp;
        int64_t sinceEpoch;
    } seconds[] = {{{0, 0, 0}, 0},
                   {{0, 0, 49}, 0}, // ticks below a second are dropped
                   {{1, 1, 50}, 86400 + 60 + 1},
                   {{-1, 1439, 2950}, -1}};
    for (const Seconds& s : seconds) {
        EXPECT_EQ(s.sinceEpoch, DateStampSeconds(s.stamp)) << s.stamp.ds_Days;
        EXPECT_EQ(252460800 + s.sinceEpoch, UnixSecondsFromDateStamp(s.stamp));
    }
    SetDateStampClock([] { return DateStamp{1, 2, 3}; });
    DateStamp now;
    DateStampNow(&now);
    EXPECT_EQ(1, now.ds_Days);
    // Passing nullptr removes the fixed clock, which would otherwise stay in force for later
    // tests.
    SetDateStampClock(nullptr);
}

TEST(BcplStrings, AreCutToTheirBlockAndReadBackWhole) {
    const std::string longName(300, 'n');
    // Two bytes of the block go to the length and the closing zero, so kept is the least of the
    // text's length, capacity - 2 and 255. A block of 5 keeps 3 of "abcdef".
    struct Case {
        const char* text;
        size_t capacity, kept;
    } cases[] = {{"abc", 10, 3},
                 {"", 2, 0},
                 {"abcdef", 5, 3},
                 {longName.c_str(), 300, 255},  // the length byte's limit
                 {longName.c_str(), 108, 106}}; // a FileInfoBlock's name
    for (const Case& c : cases) {
        // Filled with 'x' so that the zero checked below can't be there by chance.
        std::vector<char> buffer(c.capacity, 'x');
        EXPECT_EQ(c.kept, StoreBcplString(buffer.data(), c.capacity, c.text));
        EXPECT_EQ(std::string_view(c.text, c.kept), BcplChars(buffer.data()));
        // Byte 0 is the length and the characters take 1 to kept, which puts the zero at kept + 1,
        // still inside the block.
        EXPECT_EQ(0, buffer[c.kept + 1]) << "the zero byte follows the characters";
    }
    for (const char* text : {"Work", longName.c_str()}) {
        unsigned char* block = AllocBcplString(text);
        ASSERT_NE(nullptr, block);
        char copied[256];
        CopyBstrName(MKBADDR(block), copied);
        EXPECT_EQ(std::string(text).substr(0, 255), copied);
        FreeVec(block);
    }
    // Old content shows that a zero BSTR empties the target instead of leaving it alone.
    char copied[256] = "stale";
    CopyBstrName(0, copied);
    EXPECT_STREQ("", copied);
}

TEST(BulkBuffers, HoldEveryByteAskedForAndMoveWhole) {
    // Sizes below, at and across a large page: the last byte of each is ours.
    for (size_t size :
         {size_t{1}, size_t{4097}, size_t{2} << 20, (size_t{2} << 20) + 1, size_t{5} << 20}) {
        SCOPED_TRACE(size);
        BulkBuffer buffer(size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(size, buffer.size());
        std::memset(buffer.data(), 0x5a, size);
        // Only sizes from 2 MiB up are held to the alignment; the two small ones may begin
        // anywhere.
        if (size >= (size_t{2} << 20)) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer.data()) % (size_t{2} << 20))
                << "begins on a large page";
        }
        uint8_t* bytes = buffer.data();
        BulkBuffer moved(std::move(buffer));
        EXPECT_FALSE(buffer);
        EXPECT_EQ(bytes, moved.data());
        BulkBuffer other(4096);
        other = std::move(moved); // the 4096 bytes go, the moved buffer stays
        EXPECT_FALSE(moved);
        // The pattern's last byte, read through the third owner, shows that the memory moved and
        // was not released with the 4096 bytes.
        EXPECT_EQ(0x5a, other.data()[size - 1]);
    }
    EXPECT_FALSE(BulkBuffer(0)) << "nothing is mapped for no bytes";
}

// The page faults this process took so far.
long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Minor and major faults are added up for the whole process, so work on another thread between
    // two readings would count as well.
    return usage.ru_minflt + usage.ru_majflt;
}

TEST(BulkBuffers, AFreshBufferTakesTheMappingOfOneOfItsLengthThatWentAndCostsNoFault) {
    const size_t size = size_t{6} << 20;
    uint8_t* first = nullptr;
    {
        BulkBuffer gone(size);
        // Writing every page brings it into memory, which is what lets the next owner of the
        // mapping run without faults.
        std::memset(gone.data(), 1, size);
        first = gone.data();
    }
    BulkBuffer again(size - 5); // the same length once rounded to large pages
    EXPECT_EQ(first, again.data());
    // Read after the buffer is built, so that only faults from the memset are counted.
    long before = pageFaults();
    std::memset(again.data(), 2, again.size());
    EXPECT_EQ(0, pageFaults() - before) << "its pages are there already";
    // The second buffer is still alive here, so its mapping can't be handed out again.
    BulkBuffer third(size);
    EXPECT_NE(first, third.data()) << "a kept mapping serves one buffer at a time";
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(third.data()) % (size_t{2} << 20));
    before = pageFaults();
    std::memset(third.data(), 3, third.size());
    EXPECT_LT(0, pageFaults() - before) << "a fresh mapping faults its pages in";
}

TEST(Requesters, ShowTextsLiterallyAndNumberButtonsRightmostZero) {
    auto scripted = std::make_shared<ScriptedRequesters>();
    SetRequesterBackend(scripted);
    // The answer is queued before the requester is shown, since ShowRequester returns it straight
    // away.
    scripted->answer(1);
    EXPECT_EQ(1, ShowRequester(
                     {"OCR Setting", "OCR is currently turned off.", {"Turn it on", "Cancel"}}));
    // Server text may hold placeholders and the old button separator: each
    // reaches the backend as it is, one label per button.
    RequesterView hostile{"%s title", "reply: %s%n%d|%x", {"%s", "a|b", "", "100%"}};
    scripted->answer(0);
    EXPECT_EQ(0, ShowRequester(hostile));
    auto shown = scripted->shown();
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("OCR is currently turned off.", shown[0].text);
    ASSERT_EQ(2u, shown[0].buttons.size());
    EXPECT_EQ("Turn it on", shown[0].buttons[0]);
    EXPECT_EQ(hostile.title, shown[1].title);
    EXPECT_EQ(hostile.text, shown[1].text);
    EXPECT_EQ(hostile.buttons, shown[1].buttons);
    // The rightmost button is 0 and the others count from 1 at the left: of three, index 0 is 1,
    // index 1 is 2 and index 2 is 0. A lone button is the rightmost.
    struct Numbering {
        size_t index, count;
        LONG number;
    } numbering[] = {{1, 2, 0}, {1, 3, 2}, {0, 1, 0}, {0, 3, 1}, {2, 3, 0}};
    for (const Numbering& n : numbering) {
        SCOPED_TRACE(std::to_string(n.index) + " of " + std::to_string(n.count));
        EXPECT_EQ(n.number, ButtonNumber(n.index, n.count));
        EXPECT_EQ(n.index, ButtonIndex(n.number, n.count)) << "the inverse";
    }
    EXPECT_EQ(2u, ButtonIndex(7, 3)) << "a number out of range: the rightmost";
    EXPECT_EQ(2u, ButtonIndex(-1, 3));
    // Rules of the automatic backend: the first preferred label, else the rightmost.
    AutoRequesters rules({"odt", "pdf"});
    RequesterView view{"Export file", "Please choose", {"docx", "odt", "pdf"}};
    // "odt" is at index 1 of three, hence number 2; "docx" stands before it but is not a preferred
    // label.
    EXPECT_EQ(2, rules.show(view));
    view.buttons = {"xlsx", "csv"};
    EXPECT_EQ(0, rules.show(view));
    SetRequesterBackend(nullptr);
}

TEST(Assigns, MapAmigaPathsAndCreatePrivateFiles) {
    TempDir dir;
    SetAssign("Devs:Cloud", dir.path());
    // Both assigns match a path under Devs:Cloud, and the longer name must win. Devs: alone serves
    // the rest, such as Devs:Other.
    SetAssign("Devs", "/nonexistent-devs");
    EXPECT_EQ(dir / "google_drive_access_token", HostPath("Devs:Cloud/google_drive_access_token"));
    EXPECT_EQ(dir / "google_drive_access_token", HostPath("devs:cloud/google_drive_access_token"));
    EXPECT_EQ("/nonexistent-devs/Other/x", HostPath("Devs:Other/x"));
    EXPECT_EQ("relative/file", HostPath("relative/file"));
    FILE* f = OpenFile("Devs:Cloud/token", "wb");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    struct stat st;
    ASSERT_EQ(0, stat((dir / "token").c_str(), &st));
    // The token file must be readable and writable by its owner alone; the mask drops the file
    // type bits from st_mode.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

} // namespace
