// Polls of the drive's change feed through the handler: the handler process's
// timer and poll requests, the poll command following the feed's page tokens,
// and the change sink. The feed is scripted; the drive is in memory.
#include "dos/dos_client.h"
#include "dos/scoped_dos_lock.h"
#include "fuse/poll_request_signal.h"
#include "handler/drive_poll.h"
#include "handler/handler_process.h"
#include "handler/task_process.h"
#include "platform/interval_signal.h"
#include "support/test_backend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

// The feed every FeedBackend reads: pages by token, and what was asked.
struct ScriptedFeed {
    // Held for the page script and also for the static members of FeedBackend, because the handler
    // reads them while the test thread changes them.
    std::mutex lock;
    // A token with no entry is no error: changesPage answers it with an empty page that leads back
    // to the same token.
    std::map<std::string, ChangePage> pages; // by page token
    std::vector<std::string> asked;          // tokens, in order
    bool failing = false;
};
// Global because the back-ends are made by a factory inside the mount, where a test has no object
// to hand a script to. SetUp empties it for each test.
ScriptedFeed feed;

class FeedBackend : public TestBackend {
  public:
    FeedBackend() {
        logSink = [](const std::string& line) {
            std::lock_guard<std::mutex> guard(feed.lock);
            logged.push_back(line);
        };
    }
    bool changesStartToken(std::string& token) override {
        token = "1";
        return true;
    }
    bool changesPage(const std::string& token, ChangePage& page) override {
        std::unique_lock<std::mutex> guard(feed.lock);
        feed.asked.push_back(token);
        if (feed.failing) return false;
        auto it = feed.pages.find(token);
        if (it == feed.pages.end()) {
            page = ChangePage();
            page.newStartPageToken = token; // nothing new
        } else {
            page = it->second;
        }
        if (holdNext) {
            // The page is read; its answer waits until the test lets it go.
            holdNext = false;
            held = true;
            holdChanged.notify_all();
            holdChanged.wait(guard, [] { return !held; });
        }
        return true;
    }
    // The account record: what the drive uses now, and the reads of it.
    bool about() override {
        std::lock_guard<std::mutex> guard(feed.lock);
        abouts++;
        if (aboutFails) return false;
        quotaTotal = 1 << 30;
        quotaUsed = driveUsed;
        return true;
    }
    static inline std::vector<std::string> logged; // guarded by feed.lock
    static inline int abouts = 0;                  // guarded by feed.lock
    static inline int64_t driveUsed = 0;           // guarded by feed.lock
    static inline bool aboutFails = false;         // guarded by feed.lock
    // The next page read is held once read, until held turns false.
    static inline bool holdNext = false; // guarded by feed.lock
    static inline bool held = false;     // guarded by feed.lock
    static inline std::condition_variable holdChanged;
};

DriveChange newFile(const std::string& id, const std::string& title) {
    DriveChange c;
    c.fileId = id;
    c.present = true;
    c.file.id = id;
    c.file.title = title;
    c.file.mimeType = "text/plain";
    c.file.fileSize = 1;
    // In the root, which mount() has listed, so the new entry is one that the sink hears of.
    c.file.inRoot = true;
    return c;
}

ChangePage page(std::vector<DriveChange> changes, const std::string& next,
                const std::string& newStart) {
    // A page in the middle of the feed names next and leaves newStart empty. The last page does
    // the reverse, and that is where a poll stops.
    ChangePage p;
    p.changes = std::move(changes);
    p.nextPageToken = next;
    p.newStartPageToken = newStart;
    return p;
}

// What the change sink heard, and a way to wait for it.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> paths; // the "after" of each change, "-" when none

    // True once count changes were heard; gives up after a minute.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked before the first wait, so changes heard earlier are not missed.
        // False means that the minute ran out.
        return changed.wait_for(guard, std::chrono::minutes(1),
                                [&] { return paths.size() >= count; });
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return paths.size();
    }
};

class Polls : public ::testing::Test {
  protected:
    void SetUp() override {
        TestBackend::items = {{"f", "Folder", "", true, 0}};
        {
            std::lock_guard<std::mutex> guard(feed.lock);
            feed.pages.clear();
            feed.asked.clear();
            feed.failing = false;
            FeedBackend::logged.clear();
            FeedBackend::abouts = 0;
            FeedBackend::driveUsed = 1 << 20;
            FeedBackend::aboutFails = false;
            FeedBackend::holdNext = FeedBackend::held = false;
        }
        SetBackendFactory([] { return std::make_unique<FeedBackend>(); });
        SetChangeSink([this](const std::vector<ShownChange>& shown) {
            std::lock_guard<std::mutex> guard(heard.lock);
            for (const ShownChange& s : shown)
                heard.paths.push_back(s.after && !s.after->empty() ? s.after->back() : "-");
            heard.changed.notify_all();
        });
    }
    void TearDown() override {
        dos.reset();
        SetChangeSink(nullptr);
        SetPollInterval(0);
        SetBackendFactory(nullptr);
    }
    DosDevice& mount(double pollSeconds) {
        SetPollInterval(pollSeconds);
        std::string error;
        dos = DosDevice::Mount(error);
        EXPECT_TRUE(dos != nullptr) << error;
        // The root listed, so that changes in it show.
        ScopedDosLock root(*dos, dos->Lock(0, "", SHARED_LOCK));
        EXPECT_TRUE(root.ok());
        return *dos;
    }
    void publish(const std::string& token, ChangePage p) {
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.pages[token] = std::move(p);
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> guard(feed.lock);
        return feed.asked;
    }

    Heard heard;
    std::unique_ptr<DosDevice> dos;
};

TEST_F(Polls, WithPollingOffNothingNewShowsUntilAPollIsAskedFor) {
    DosDevice& d = mount(0);
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    // Packets come and go, and work beside the volume wakes its poll (as an
    // upload's end does): none of them reads the feed.
    for (int i = 0; i < 20; ++i) {
        WakePoll(TheHandlerState());
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, d.Lock(0, "new.txt", SHARED_LOCK).res2);
    }
    EXPECT_TRUE(asked().empty());
    d.RequestPoll();
    ASSERT_TRUE(heard.waitFor(1));
    ScopedDosLock found(d, d.Lock(0, "new.txt", SHARED_LOCK));
    EXPECT_TRUE(found.ok()) << "shown as soon as the sink heard of it";
    EXPECT_EQ((std::vector<std::string>{"1"}), asked());
}

// The first poll reads "1", follows its next token to "2" and stops there, because that page names
// "3" as the new start. The second poll reads "3" alone.
TEST_F(Polls, APollFollowsThePagesAndTheNextStartsWhereTheFeedSaid) {
    DosDevice& d = mount(0);
    publish("1", page({newFile("a", "a.txt")}, "2", ""));
    publish("2", page({newFile("b", "b.txt")}, "", "3"));
    d.RequestPoll();
    ASSERT_TRUE(heard.waitFor(2));
    publish("3", page({newFile("c", "c.txt")}, "", "4"));
    d.RequestPoll();
    ASSERT_TRUE(heard.waitFor(3));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), asked());
    std::lock_guard<std::mutex> guard(heard.lock);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "c.txt"}), heard.paths);
}

TEST_F(Polls, AWaitedPollIsOneBegunAfterTheWaitAndAppliedWhenItEnds) {
    DosDevice& d = mount(0);
    ASSERT_TRUE(d.PollAndWait()); // the feed's start is known
    // A read whose page was read before a change is under way when a caller who
    // made the change waits for a poll: the wait ends only once a read begun
    // after it has been applied, the change shown. Both reads are held in turn.
    auto holdNextRead = [] {
        std::lock_guard<std::mutex> guard(feed.lock);
        FeedBackend::holdNext = true;
    };
    auto waitUntilHeld = [] {
        std::unique_lock<std::mutex> guard(feed.lock);
        return FeedBackend::holdChanged.wait_for(guard, std::chrono::minutes(1),
                                                 [] { return FeedBackend::held; });
    };
    auto letGo = [] {
        {
            std::lock_guard<std::mutex> guard(feed.lock);
            FeedBackend::held = false;
        }
        FeedBackend::holdChanged.notify_all();
    };
    holdNextRead();
    d.RequestPoll();
    ASSERT_TRUE(waitUntilHeld());
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    std::atomic<bool> returned{false}, waited{false}, returnedInSink{false};
    // The sink hears the change while the read is applied: the wait must not
    // end before the read's application does.
    SetChangeSink([&](const std::vector<ShownChange>& shown) {
        for (int i = 0; i < 50 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        returnedInSink = returned.load();
        std::lock_guard<std::mutex> guard(heard.lock);
        for (const ShownChange& c : shown)
            heard.paths.push_back(c.after && !c.after->empty() ? c.after->back() : "-");
    });
    std::thread waiter([&] {
        waited = d.PollAndWait();
        returned = true;
    });
    // PollAndWait asks for its poll once it has counted the reads begun.
    for (int i = 0; i < 6000 && !TheHandlerState().pollAsked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    holdNextRead();
    letGo();
    bool secondHeld = waitUntilHeld();
    for (int i = 0; i < 50 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(secondHeld) << "the wait asked for a read of its own";
    EXPECT_FALSE(returned) << "the read under way before the wait does not end it";
    letGo();
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_FALSE(returnedInSink) << "the wait ended while the read was being applied";
    EXPECT_EQ(1u, heard.size()) << "applied when the wait ends";
    ScopedDosLock found(d, d.Lock(0, "new.txt", SHARED_LOCK));
    EXPECT_TRUE(found.ok());
}

TEST_F(Polls, TheTimerPollsWithoutBeingAsked) {
    // A tick every 20 ms may well come before the page is published. It then reads an empty page
    // and keeps token "1", so the change is still found.
    DosDevice& d = mount(0.02);
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    ASSERT_TRUE(heard.waitFor(1));
    ScopedDosLock found(d, d.Lock(0, "new.txt", SHARED_LOCK));
    EXPECT_TRUE(found.ok());
}

// Three polls fail in a row: three reads are recorded but only one line is logged. The token does
// not move on a failure, so the change published under "1" afterwards is not lost.
TEST_F(Polls, AFeedThatCannotBeReadIsLoggedOnceAndReadAgainLater) {
    DosDevice& d = mount(0);
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.failing = true;
    }
    for (int i = 0; i < 3; ++i) {
        d.RequestPoll();
        // A packet after the request is served after the poll.
        d.Lock(0, "x", SHARED_LOCK);
    }
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.failing = false;
        size_t failures = 0;
        for (const std::string& line : FeedBackend::logged)
            if (line.find("change feed could not be read") != std::string::npos) failures++;
        EXPECT_EQ(1u, failures);
        EXPECT_EQ(3u, feed.asked.size());
    }
    d.RequestPoll();
    ASSERT_TRUE(heard.waitFor(1)) << "the same token is read again";
    EXPECT_EQ("1", asked().back());
}

// The wait is the interval, taken as at least one second, doubled for each failure after the first
// and cut at 300 s. With 60 s, three failures give 60 * 4 = 240 and four give 480, cut to 300.
// With 0.02 s, three failures give 1 * 4 = 4.
TEST(FeedBackoff, TheWaitDoublesFromThePollIntervalUpToFiveMinutes) {
    struct {
        double pollSeconds;
        int failures;
        double wait;
    } cases[] = {
        {60, 0, 0},  {60, 1, 60},  {60, 2, 120}, {60, 3, 240}, {60, 4, 300},   {1, 1, 1},
        {1, 9, 256}, {1, 10, 300}, {0, 1, 1},    {0.02, 3, 4}, {1, 1000, 300}, // no overflow
                                                                               // however long it
                                                                               // fails
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.wait, FeedBackoffSeconds(c.pollSeconds, c.failures))
            << c.pollSeconds << " s, " << c.failures << " failures";
}

// Made-up time for the feed's back-off.
struct MadeUpClock {
    // Atomic because the test moves the time while the handler may be reading it.
    std::atomic<double> now{1000};
};

TEST_F(Polls, AFailingFeedIsReadAgainAfterItsBackoffOrWhenAsked) {
    // Shared with the clock function, which keeps the time alive even when an ASSERT leaves the
    // test early.
    auto clock = std::make_shared<MadeUpClock>();
    SetPollClock([clock] { return clock->now.load(); });
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.failing = true;
    }
    DosDevice& d = mount(0.01);
    auto reads = [&] { return asked().size(); };
    // Polls for up to a minute (6000 times 10 ms) and returns the count it found, so a read too
    // many shows as well as one too few.
    auto waitForReads = [&](size_t n) {
        for (int i = 0; i < 6000 && reads() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reads();
    };
    ASSERT_EQ(1u, waitForReads(1));
    // Many ticks, no time passes: the back-off (1 s after one failure) holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d.Lock(0, "x", SHARED_LOCK);
    EXPECT_EQ(1u, reads());
    // The first failure was at 1000 and its wait is 1 s, so the read is due from 1001 on. The
    // second failure then happens at 1001.5, and the clock stays there.
    clock->now = 1001.5;
    EXPECT_EQ(2u, waitForReads(2)) << "read again once the back-off has passed";
    // Two failures: 2 s now; asking reads at once anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(2u, reads());
    d.RequestPoll();
    EXPECT_EQ(3u, waitForReads(3));
    // The mount ends before its clock is taken away.
    dos.reset();
    SetPollClock(nullptr);
}

// The state of HeldFeedBackend's one read.
struct HeldRead {
    std::mutex lock;
    bool running = false, released = false;
    std::string token;
    std::function<void()> ready;
};

// A back-end whose feed reads are held until the test lets them go, as the
// drive's are while its servers are slow.
class HeldFeedBackend : public FeedBackend {
  public:
    // One read at a time: a second one is refused until takeChangeRead has fetched the first.
    bool beginChangeRead(const std::string& token, std::function<void()> ready) override {
        std::lock_guard<std::mutex> guard(held.lock);
        if (held.running) return false;
        held.running = true;
        held.token = token;
        held.ready = std::move(ready);
        return true;
    }
    std::optional<ChangeRead> takeChangeRead() override {
        std::string token;
        {
            std::lock_guard<std::mutex> guard(held.lock);
            // Nothing is handed over until the test sets released. Clearing both flags afterwards
            // lets the next read begin.
            if (!held.running || !held.released) return std::nullopt;
            held.running = held.released = false;
            token = held.token;
        }
        // Reads the scripted pages only after held.lock is let go, so it is never held together
        // with feed.lock.
        return ReadChangePages(token, [this](const std::string& t, ChangePage& p, CloudFailure&,
                                             std::string&) { return changesPage(t, p); });
    }
    static inline HeldRead held;
};

TEST_F(Polls, AFeedReadThatWaitsForTheDriveHoldsNoCommand) {
    // Replaces the factory of SetUp, which works only because nothing is mounted yet.
    SetBackendFactory([] { return std::make_unique<HeldFeedBackend>(); });
    DosDevice& d = mount(0);
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    d.RequestPoll();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ERROR_OBJECT_NOT_FOUND, d.Lock(0, "new.txt", SHARED_LOCK).res2)
            << "answered while the read waits";
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> guard(HeldFeedBackend::held.lock);
        EXPECT_TRUE(HeldFeedBackend::held.running);
        HeldFeedBackend::held.released = true;
        // Copied out and called without the lock, since the call may lead to takeChangeRead, which
        // takes the same lock. released is already set by then.
        ready = HeldFeedBackend::held.ready;
    }
    ready(); // as the reading thread does when it ends
    ASSERT_TRUE(heard.waitFor(1));
    ScopedDosLock found(d, d.Lock(0, "new.txt", SHARED_LOCK));
    EXPECT_TRUE(found.ok());
}

// The used blocks the volume reports after a poll asked for now (a packet sent
// after the request is served after the poll), and the reads of the quota so far.
std::pair<LONG, int> usedAfterPoll(DosDevice& d, int64_t driveUsed, bool aboutFails = false) {
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        FeedBackend::driveUsed = driveUsed;
        FeedBackend::aboutFails = aboutFails;
    }
    d.RequestPoll();
    InfoData info;
    // DiskInfo is the packet that waits for the poll, so both the block count and the number of
    // reads are those after it.
    EXPECT_TRUE(d.DiskInfo(&info).ok());
    std::lock_guard<std::mutex> guard(feed.lock);
    return {info.id_NumBlocksUsed, FeedBackend::abouts};
}

TEST_F(Polls, TheQuotaIsReadAgainAfterAPollThatFoundChanges) {
    DosDevice& d = mount(0);
    InfoData info;
    ASSERT_TRUE(d.DiskInfo(&info).ok());
    EXPECT_EQ(1024, info.id_NumBlocksUsed) << "read at the start (1 MiB in 1 KiB blocks)";
    // The drive already uses 5 MiB, but the volume still reports the 1024 blocks of the first
    // read, since an empty poll does not ask again.
    EXPECT_EQ(std::make_pair(LONG{1024}, 1), usedAfterPoll(d, 5 << 20))
        << "no change read: the quota is not asked for";
    publish("1", page({newFile("n", "new.txt")}, "", "2"));
    EXPECT_EQ(std::make_pair(LONG{5 * 1024}, 2), usedAfterPoll(d, 5 << 20))
        << "changes came: read again";
    EXPECT_EQ(std::make_pair(LONG{5 * 1024}, 2), usedAfterPoll(d, 6 << 20));
    publish("2", page({newFile("m", "more.txt")}, "", "3"));
    EXPECT_EQ(3, usedAfterPoll(d, 7 << 20, true).second) << "a read that fails...";
    EXPECT_EQ(std::make_pair(LONG{7 * 1024}, 4), usedAfterPoll(d, 7 << 20))
        << "...is made again at the next poll, with no new change";
    EXPECT_EQ(4, usedAfterPoll(d, 8 << 20).second);
}

TEST(IntervalSignals, SignalTheTaskEveryPeriodUntilDestroyed) {
    Task* self = FindTask();
    int bit = AllocSignal(-1);
    ASSERT_GE(bit, 0);
    {
        IntervalSignal timer(self, 1u << bit, std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(1u << bit, Wait(1u << bit));
    }
    // A signal may have come between the last Wait and the end of the timer. It is cleared here,
    // or the check below would take it for a late one.
    SetSignal(0, 1u << bit);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, SetSignal(0, 0) & (1u << bit)) << "no signal after the timer is gone";
    FreeSignal(bit);
}

TEST(PollRequestSignals, EachSigusr1RunsTheCallbackAndTheFormerHandlingReturns) {
    struct sigaction ignore = {}, former = {}, after = {};
    // Ignored rather than left at the default, which would end the process at the raise after the
    // object is gone.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &former);
    std::mutex lock;
    std::condition_variable called;
    int calls = 0;
    {
        PollRequestSignal requests([&] {
            std::lock_guard<std::mutex> guard(lock);
            calls++;
            called.notify_all();
        });
        // Each signal is waited for before the next is sent, because two pending signals of the
        // same kind may be delivered as one.
        for (int sent = 1; sent <= 2; ++sent) {
            raise(SIGUSR1);
            std::unique_lock<std::mutex> guard(lock);
            EXPECT_TRUE(
                called.wait_for(guard, std::chrono::minutes(1), [&] { return calls >= sent; }));
        }
    }
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(SIG_IGN, after.sa_handler) << "what SIGUSR1 did before comes back";
    raise(SIGUSR1); // ignored again
    EXPECT_EQ(2, calls);
    sigaction(SIGUSR1, &former, nullptr);
}

} // namespace
