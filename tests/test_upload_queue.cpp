// The write-back queue with a stand-in for the drive: what is sent, how often,
// after which delay, and what the journal keeps across a restart.
#include "backend/upload_queue.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The drive as the queue's threads see it: every send recorded; failures while
// failing is set.
// Growing content is read in pieces of kPiece bytes as they are written; each
// piece read counts into pieces, a stream given up into givenUp.
struct FakeDrive {
    static constexpr int64_t kPiece = 4;
    std::mutex lock;
    std::vector<std::pair<UploadOrder, std::string>> sent; // order, content
    std::atomic<bool> failing{false};
    std::atomic<int> ids{0};
    std::atomic<int> pieces{0}, givenUp{0};

    // The content as a session gets it; false when it was given up.
    bool receive(const ContentSource& content, std::string& bytes) {
        if (!content.growing()) {
            bytes.assign(static_cast<size_t>(content.contentLength()), '\0');
            content.readAt(0, bytes.data(), bytes.size());
            return true;
        }
        for (;;) {
            int64_t offset = static_cast<int64_t>(bytes.size());
            ContentSource::Growth growth = content.waitFor(offset + kPiece);
            if (growth.givenUp) return false;
            int64_t upTo = growth.final ? growth.length : offset + kPiece;
            std::string piece(static_cast<size_t>(upTo - offset), '\0');
            EXPECT_EQ(upTo - offset, content.readAt(offset, piece.data(), piece.size()));
            bytes += piece;
            ++pieces;
            if (growth.final) return true;
        }
    }
    // Runs on the upload thread before each send (may wait there).
    std::function<void()> beforeSend;
    // The files the sends made (or updated) and still hold, by id; what a
    // withdrawal deleted; the withdrawals whose answers get lost before
    // (Network, the file deleted all the same).
    std::set<std::string> holds;
    std::vector<std::string> deleted;
    std::atomic<int> lostDeletes{0};
    // A create's answer is lost: the drive made the file, the send fails.
    std::atomic<bool> loseCreates{false};

    UploadWork work() {
        UploadWork w;
        w.takeId = [this](HttpHandle&, cReplyText&, CloudFailure& failure) {
            failure = CloudFailure::None;
            return "gen" + std::to_string(++ids);
        };
        w.send = [this](HttpHandle&, cReplyText&, const UploadOrder& order,
                        const ContentSource& content, const std::function<void(int64_t)>&,
                        const std::function<bool()>&, const std::function<bool()>&) {
            if (beforeSend) beforeSend();
            UploadEnd end;
            if (failing) {
                end.failure = CloudFailure::Network;
                return end;
            }
            std::string bytes;
            if (!receive(content, bytes)) {
                ++givenUp;
                end.failure = CloudFailure::Interrupted;
                return end;
            }
            std::lock_guard<std::mutex> guard(lock);
            sent.emplace_back(order, bytes);
            holds.insert(order.id.empty() ? order.newId : order.id);
            if (loseCreates && order.id.empty()) {
                end.failure = CloudFailure::Network;
                return end;
            }
            end.ok = true;
            end.item.id = order.id.empty() ? order.newId : order.id;
            end.item.etag = end.item.id + " v" + std::to_string(sent.size() + 1);
            end.item.fileSize = static_cast<int64_t>(bytes.size());
            end.item.md5Checksum = "md5 of " + bytes;
            end.item.modifiedDate = "2026-12-15T01:02:03.000Z";
            end.item.executable = order.executable;
            return end;
        };
        w.withdraw = [this](HttpHandle&, cReplyText&, const std::string& id, const std::string&,
                            const std::function<bool()>&) {
            std::lock_guard<std::mutex> guard(lock);
            UploadEnd end;
            bool held = holds.erase(id) > 0;
            if (held) deleted.push_back(id);
            if (lostDeletes > 0) {
                --lostDeletes;
                end.failure = CloudFailure::Network;
                return end;
            }
            end.ok = true;
            end.logLines.push_back(held ? "deleted " + id : "nothing under " + id);
            return end;
        };
        return w;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    }
};

// Made-up time the test moves on.
struct Clock {
    std::atomic<double> now{1000};
    UploadQueue::Clock fn() {
        return [this] { return now.load(); };
    }
};

// Polls in real time, about three seconds at most (300 rounds of 10 ms), since the sends happen on
// other threads. One last check follows the final sleep.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

UploadOrder newFile(const std::string& title) {
    UploadOrder o;
    o.parentId = "root";
    o.title = title;
    return o;
}

struct QueueFixture {
    TempDir dir;
    FakeDrive drive;
    Clock clock;
    std::unique_ptr<UploadQueue> queue;

    void start(double delay = 2, int64_t streamFrom = 0) {
        UploadJournal journal;
        std::string error;
        ASSERT_TRUE(journal.open(dir.path(), error)) << error;
        uint64_t next = 0;
        std::vector<std::string> lost;
        auto resumed = journal.load(next, lost);
        UploadQueueSettings settings;
        settings.delaySeconds = delay;
        settings.transfers = 2;
        settings.streamFrom = streamFrom;
        queue = std::make_unique<UploadQueue>(std::move(journal), resumed, settings, drive.work(),
                                              clock.fn(), nullptr);
    }
    uint64_t put(const std::string& content, const UploadOrder& order, uint64_t key = 0) {
        if (key == 0) key = queue->newKey();
        std::ofstream(queue->journal().dataPath(key)) << content;
        EXPECT_TRUE(queue->put(key, order, order.title));
        return key;
    }
    // A writer writes text into key's data from from on, as the volume does.
    void write(uint64_t key, int64_t from, const std::string& text) {
        std::fstream data(queue->journal().dataPath(key), std::ios::in | std::ios::out);
        if (!data) data.open(queue->journal().dataPath(key), std::ios::out);
        data.seekp(from);
        data << text;
        data.close();
        struct stat st {};
        ::stat(queue->journal().dataPath(key).c_str(), &st);
        queue->changed(key, from, st.st_size);
    }
};

TEST(UploadQueue, AFileQueuedAgainWithinTheDelayIsSentOnceWithItsLastContent) {
    QueueFixture f;
    f.start(2);
    uint64_t key = f.put("first", newFile("a.txt"));
    f.clock.now = f.clock.now + 1;
    f.put("second", newFile("a.txt"), key);
    // Time is now 1002.5: 2.5 s after the first put at 1000 but only 1.5 s after the second at
    // 1001, so with a delay of 2 nothing is due. The later step to 1003.5 makes it 2.5 s and the
    // send follows.
    f.clock.now = f.clock.now + 1.5;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, f.drive.count()) << "the delay counts from the last put";
    f.clock.now = f.clock.now + 1;
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    ASSERT_EQ(1u, f.drive.count());
    EXPECT_EQ("second", f.drive.sent[0].second);
    EXPECT_EQ("gen1", f.drive.sent[0].first.newId) << "a new file carries a generated id";
    auto ended = f.queue->takeEnded();
    ASSERT_EQ(1u, ended.size());
    EXPECT_TRUE(ended[0].settled);
}

TEST(UploadQueue, HeldAndCancelledEntriesWaitOrGo) {
    QueueFixture f;
    f.start(10);
    uint64_t held = f.put("x", newFile("held.txt"));
    f.queue->hold(held);
    uint64_t gone = f.put("tmp", newFile("gone.tmp"));
    f.queue->cancel(gone);
    f.clock.now = f.clock.now + 11;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(0u, f.drive.count()) << "a held entry waits, a cancelled one is gone";
    EXPECT_EQ(1u, f.queue->size());
    // The clock need not move again: the 10 s delay ran out while the entry was held.
    f.queue->letGo(held);
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    ASSERT_EQ(1u, f.drive.count());
    std::lock_guard<std::mutex> guard(f.drive.lock);
    EXPECT_EQ("held.txt", f.drive.sent[0].first.title);
}

TEST(UploadQueue, AFailedUploadStaysQueuedAndIsTriedAgainAfterItsBackOff) {
    QueueFixture f;
    f.start(0);
    f.drive.failing = true;
    uint64_t key = f.put("data", newFile("f.txt"));
    f.queue->hurry(key);
    ASSERT_TRUE(waitFor([&] {
        // Starts as true so that only the queue can report the attempt over; starting from false
        // could end the wait too soon.
        bool waited = true;
        return f.queue->queued(key, &waited) && !waited;
    })) << "the attempt waited for ends";
    CloudFailure failure = CloudFailure::None;
    EXPECT_TRUE(f.queue->queued(key, nullptr, &failure));
    EXPECT_EQ(CloudFailure::Network, failure);
    f.drive.failing = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, f.queue->size()) << "not before its back-off";
    // The clock has stood still since the failure. The first back-off is 1 s, and the extra
    // hundredth puts the time clearly past it.
    f.clock.now = f.clock.now + UploadBackoffSeconds(1, 300) + 0.01;
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    EXPECT_EQ(1u, f.drive.count());
}

// A new file queued again while its creation runs (here: its execute bit
// changed, the content the same) is updated next, and that update knows what
// the drive holds under the id, so that content the same is not sent again and
// the bit is set; a crash before it loses neither (the next mount's queue
// sends the same order).
TEST(UploadQueue, QueuedAgainWhileItsCreationRunsItIsUpdatedKnowingWhatTheDriveHolds) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "the mount dies before the update" : "in one mount");
        QueueFixture f;
        std::mutex lock;
        std::condition_variable wake;
        bool sending = false, go = false;
        f.drive.beforeSend = [&] {
            std::unique_lock<std::mutex> guard(lock);
            sending = true;
            wake.notify_all();
            wake.wait(guard, [&] { return go; });
        };
        f.start(3600);
        UploadOrder order = newFile("a.sh");
        uint64_t key = f.put("echo", order);
        f.clock.now = f.clock.now + 3601;
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(10), [&] { return sending; }));
        }
        order.executable = true;
        f.put("echo", order, key);
        {
            std::lock_guard<std::mutex> guard(lock);
            go = true;
            wake.notify_all();
        }
        ASSERT_TRUE(waitFor([&] { return !f.queue->takeEnded().empty(); }));
        EXPECT_EQ(1u, f.drive.count()) << "the update waits its delay";
        if (crash) {
            f.queue.reset();
            f.start(3600);
        } else {
            f.clock.now = f.clock.now + 3601;
            f.queue->hurry(key);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(1u, f.drive.count()) << "and for the volume to have taken the creation";
            f.queue->resume(key);
        }
        ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
        ASSERT_EQ(2u, f.drive.count());
        const UploadOrder& update = f.drive.sent[1].first;
        EXPECT_EQ("gen1", update.id) << "the file the creation made";
        EXPECT_TRUE(update.setMode);
        EXPECT_TRUE(update.executable);
        EXPECT_EQ("md5 of echo", update.heldMd5);
        EXPECT_EQ(4, update.heldSize);
        EXPECT_EQ("2026-12-15T01:02:03.000Z", update.heldDate);
    }
}

// An entry that settled on its upload thread is still the volume's until the
// volume takes its end: put again before that (rsync's date set on its
// temporary file right after the close), the end taken is not settled (the
// volume keeps the data), and the entry updates the file that upload made,
// once the volume has taken that end (resume). (A cancel then withdraws what
// the create made: ACancelledCreateIsSettledByDeletingWhatItMayHaveMade.)
TEST(UploadQueue, AnEntryThatSettledIsTheVolumesUntilItsEndIsTaken) {
    QueueFixture f;
    f.start(0);
    UploadOrder order = newFile(".f1.txt.Ab12Cd");
    uint64_t key = f.put("bytes", order);
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    ASSERT_EQ(1u, f.drive.count()) << "settled, the end not taken";
    order.modifiedDate = "2017-07-14T02:40:00.000Z";
    EXPECT_TRUE(f.queue->put(key, order, order.title));
    EXPECT_TRUE(f.queue->queued(key));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, f.drive.count()) << "the update waits for the volume to take the end";
    std::vector<UploadAttempt> ended = f.queue->takeEnded();
    ASSERT_EQ(1u, ended.size());
    EXPECT_FALSE(ended[0].settled) << "a settled end has the volume discard the data the put needs";
    EXPECT_FALSE(ended[0].cancelled);
    f.queue->resume(key);
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    ASSERT_EQ(2u, f.drive.count());
    const UploadOrder& update = f.drive.sent[1].first;
    EXPECT_EQ("gen1", update.id) << "an update of the file made, not a second file";
    EXPECT_EQ("", update.newId);
    EXPECT_EQ("2017-07-14T02:40:00.000Z", update.modifiedDate);
    EXPECT_EQ("md5 of bytes", update.heldMd5) << "the drive holds the bytes already";
    EXPECT_EQ(1, f.drive.ids.load());
    ended = f.queue->takeEnded();
    ASSERT_EQ(1u, ended.size());
    EXPECT_TRUE(ended[0].settled);
}

// An entry whose data file is gone from the cache folder (removed behind the
// queue's back) leaves the queue at its first attempt, which sends nothing and
// says so (dataGone); it is never tried again and its record is gone.
TEST(UploadQueue, AnEntryWhoseDataIsGoneLeavesAtOnceAndIsNeverTriedAgain) {
    QueueFixture f;
    f.start(3600);
    uint64_t key = f.put("bytes", newFile("gone.txt"));
    ASSERT_EQ(0, ::unlink(f.queue->journal().dataPath(key).c_str()));
    f.queue->hurry(0); // as an unmount or a sync does
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    std::vector<UploadAttempt> ended = f.queue->takeEnded();
    ASSERT_EQ(1u, ended.size());
    EXPECT_TRUE(ended[0].dataGone);
    EXPECT_FALSE(ended[0].settled);
    EXPECT_FALSE(ended[0].end.ok);
    EXPECT_FALSE(f.queue->queued(key));
    f.clock.now = f.clock.now + 3601;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(f.queue->takeEnded().empty()) << "never tried again";
    EXPECT_EQ(0u, f.drive.count());
    EXPECT_EQ(0, f.drive.ids.load()) << "no id taken for it";
    f.queue.reset();
    f.start(3600);
    EXPECT_EQ(0u, f.queue->size()) << "its record is gone";
}

// A change the volume makes to a file on the drive (a rename) moves the
// version its upload replaces: it goes between attempts, never while one runs
// or before the volume has taken the end of one that stored content.
TEST(UploadQueue, AChangeOfTheVolumeGoesBetweenTheAttemptsOfItsFile) {
    for (bool changedWhileRunning : {false, true}) {
        SCOPED_TRACE(changedWhileRunning ? "a change while the first attempt runs"
                                         : "newer content while the first attempt runs");
        QueueFixture f;
        std::mutex lock;
        std::condition_variable wake;
        bool sending = false, go = false;
        f.drive.beforeSend = [&] {
            std::unique_lock<std::mutex> guard(lock);
            sending = true;
            wake.notify_all();
            wake.wait(guard, [&] { return go; });
        };
        f.start(10);
        EXPECT_TRUE(f.queue->pause(99)) << "nothing queued under the key";
        UploadOrder order;
        order.id = "file1";
        order.ifMatch = "v1";
        uint64_t key = f.put("one", order);
        ASSERT_TRUE(f.queue->pause(key)) << "waiting, nothing runs";
        f.clock.now = f.clock.now + 11;
        f.queue->hurry(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(sending) << "a paused entry does not start";
        f.queue->rematch(key, "v1", "v2");
        f.queue->resume(key);
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(10), [&] { return sending; }));
        }
        if (changedWhileRunning) {
            EXPECT_FALSE(f.queue->pause(key)) << "the attempt runs";
        }
        f.put("two", order, key);
        f.queue->hurry(key);
        {
            std::lock_guard<std::mutex> guard(lock);
            go = true;
            wake.notify_all();
        }
        ASSERT_TRUE(waitFor([&] { return f.drive.count() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(1u, f.drive.count()) << "the update waits for the volume to take the end";
        ASSERT_EQ(1u, f.queue->takeEnded().size());
        EXPECT_TRUE(f.queue->pause(key)) << "taken, nothing runs";
        f.queue->rematch(key, "file1 v2", "v3"); // after what the upload made, the change
        f.queue->resume(key);
        ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
        EXPECT_FALSE(f.queue->pause(key)) << "its end is not taken yet";
        ASSERT_EQ(1u, f.queue->takeEnded().size());
        EXPECT_TRUE(f.queue->pause(key));
        ASSERT_EQ(2u, f.drive.count());
        EXPECT_EQ("v2", f.drive.sent[0].first.ifMatch) << "sent after the change it waited for";
        EXPECT_EQ("v3", f.drive.sent[1].first.ifMatch);
        EXPECT_EQ("two", f.drive.sent[1].second);
    }
}

// A new file cancelled after its create may have been sent leaves nothing on
// the drive: the entry stays as a withdrawal, journaled, that deletes the id
// (a drive without it has nothing to do), also after a crash; a cancel before
// any create was sent, or of a stored file's upload, deletes nothing, and
// files not cancelled are never touched.
TEST(UploadQueue, ACancelledCreateIsSettledByDeletingWhatItMayHaveMade) {
    enum When { Running, AfterAFailure, EndedNotTaken, NeverSent, StoredRunning };
    struct Case {
        const char* name;
        When when;
        bool lostAnswer; // the create's answer is lost (the drive made the file)
        bool crash;      // the mount dies right after the cancel
        int lostDeletes; // the withdrawal's first answers lost (the delete done)
        bool made;       // the drive held the file when the withdrawal came
    } cases[] = {
        {"cancelled while its create runs", Running, false, false, 0, true},
        {"its answer lost", Running, true, false, 0, true},
        {"its answer lost, the mount killed", Running, true, true, 0, true},
        {"the delete's answer lost", Running, false, false, 1, true},
        {"after a failed create", AfterAFailure, false, false, 0, false},
        {"after a create whose answer was lost", AfterAFailure, true, false, 0, true},
        {"made, its end not taken yet", EndedNotTaken, false, false, 0, true},
        {"before any create was sent", NeverSent, false, false, 0, false},
        {"a stored file's upload running", StoredRunning, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool blocked = c.when == Running || c.when == StoredRunning;
        bool withdrawal = c.when != NeverSent && c.when != StoredRunning;
        QueueFixture f;
        std::mutex lock;
        std::condition_variable wake;
        bool sending = false, go = true;
        f.drive.beforeSend = [&] {
            std::unique_lock<std::mutex> guard(lock);
            sending = true;
            wake.notify_all();
            wake.wait(guard, [&] { return go; });
        };
        f.drive.lostDeletes = c.lostDeletes;
        f.start(c.when == NeverSent ? 3600 : 0);
        uint64_t kept = f.put("kept", newFile("kept.txt"));
        f.queue->hurry(kept);
        ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; })) << "a file not cancelled";
        f.queue->takeEnded();
        {
            std::lock_guard<std::mutex> guard(lock);
            sending = false;
            go = !blocked;
        }
        f.drive.loseCreates = c.lostAnswer;
        f.drive.failing = c.when == AfterAFailure && !c.lostAnswer;
        UploadOrder order = newFile("gone.tmp");
        if (c.when == StoredRunning) order.id = "stored1";
        uint64_t key = f.put("gone", order);
        if (blocked) {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(wake.wait_for(guard, std::chrono::seconds(10), [&] { return sending; }));
        } else if (c.when == EndedNotTaken) {
            ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
        } else if (c.when == AfterAFailure) {
            ASSERT_TRUE(waitFor([&] { return !f.queue->takeEnded().empty(); }));
            f.drive.failing = false;
        }
        std::string made;
        f.queue->cancel(key, &made);
        unlink(f.queue->journal().dataPath(key).c_str()); // the volume lets go of the data
        EXPECT_EQ(withdrawal ? "gen2" : "", made) << "the id the drive may show";
        {
            std::lock_guard<std::mutex> guard(lock);
            go = true;
            wake.notify_all();
        }
        if (c.crash) {
            f.queue.reset();
            f.start(0);
        }
        // Past any back-off after a lost answer.
        ASSERT_TRUE(waitFor([&] {
            f.clock.now = f.clock.now + 1;
            return f.queue->size() == 0;
        }));
        int withdrawals = 0;
        for (const UploadAttempt& a : f.queue->takeEnded()) {
            EXPECT_NE(kept, a.key);
            if (!a.withdrawal) continue;
            withdrawals++;
            EXPECT_EQ("gen2", a.order.newId);
            EXPECT_EQ(withdrawals > c.lostDeletes, a.end.ok);
        }
        if (!c.crash) {
            EXPECT_EQ(withdrawal ? 1 + c.lostDeletes : 0, withdrawals);
        }
        std::lock_guard<std::mutex> guard(f.drive.lock);
        EXPECT_EQ(c.made ? std::vector<std::string>{"gen2"} : std::vector<std::string>{},
                  f.drive.deleted);
        std::set<std::string> holds{"gen1"};
        if (c.when == StoredRunning) holds.insert("stored1");
        EXPECT_EQ(holds, f.drive.holds) << "what was not cancelled stays, nothing else";
        struct stat st {};
        EXPECT_NE(0,
                  ::stat((f.dir.path() + "/uploads/" + std::to_string(key) + ".job").c_str(), &st))
            << "the record goes once settled";
    }
}

TEST(UploadQueue, TheJournalOutlivesTheQueueAndTheNextOneSendsWhatWaits) {
    QueueFixture f;
    f.start(3600);
    f.put("kept", newFile("kept.txt"));
    UploadOrder existing;
    existing.id = "abc";
    f.put("update", existing);
    // The old queue must be gone before start, which builds the new one before it assigns the
    // pointer; otherwise two queues would work on one journal.
    f.queue.reset(); // the mount ends (or dies) with both queued
    EXPECT_EQ(0u, f.drive.count());
    // The clock hasn't moved and the delay is an hour, so what is sent now is sent because it was
    // resumed, not because it fell due.
    f.start(3600);
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; })) << "resumed at once";
    ASSERT_EQ(2u, f.drive.count());
    // A set, because with two transfers at a time either upload may finish first.
    std::set<std::string> contents = {f.drive.sent[0].second, f.drive.sent[1].second};
    EXPECT_EQ((std::set<std::string>{"kept", "update"}), contents);
}

TEST(UploadQueue, StatesShowTheQueuedBytesTheFailuresAndWhatAnEarlierMountLeft) {
    QueueFixture f;
    f.start(3600);
    f.put("left over", newFile("old.txt"));
    f.queue.reset();
    f.drive.failing = true;
    f.start(3600); // old.txt starts at once and fails; the clock stays in its back-off
    f.put("12345", newFile("new.txt"));
    auto oldFailed = [&] {
        for (const UploadState& u : f.queue->states())
            if (u.label == "old.txt" && u.attempts == 1 && !u.running) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(oldFailed));
    std::vector<UploadState> states = f.queue->states();
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ("old.txt", states[0].label);
    EXPECT_TRUE(states[0].resumed);
    EXPECT_EQ(9, states[0].total) << "a waiting entry shows the size of its queued data";
    EXPECT_EQ(0, states[0].done);
    EXPECT_EQ(UploadFailureText(CloudFailure::Network), states[0].lastError);
    EXPECT_EQ("new.txt", states[1].label);
    EXPECT_FALSE(states[1].resumed);
    EXPECT_EQ(5, states[1].total);
    EXPECT_EQ(0, states[1].attempts);
    EXPECT_EQ("", states[1].lastError);
}

// A file written in sequence is sent as it is written: its pieces go before
// its put, the rest after the put's delay, once, and nothing is journalled or
// counted as queued before the put. Reopened within the delay and appended,
// the same upload goes on.
TEST(UploadQueue, AStreamSendsWhatIsWrittenAndTheRestAfterThePut) {
    QueueFixture f;
    f.start(2, 8);
    uint64_t key = f.queue->newKey();
    f.write(key, 0, "0123");
    EXPECT_FALSE(f.queue->mayStream(4)) << "below streamFrom";
    EXPECT_FALSE(f.queue->stream(key, newFile("s.bin"), "s.bin", 4));
    f.write(key, 4, "4567");
    ASSERT_TRUE(f.queue->stream(key, newFile("s.bin"), "s.bin", 8));
    EXPECT_FALSE(f.queue->mayStream(100)) << "one transfer stays for other uploads";
    f.write(key, 8, "89ab");
    ASSERT_TRUE(waitFor([&] { return f.drive.pieces == 3; })) << "written pieces go at once";
    EXPECT_EQ(0u, f.queue->size()) << "not queued before its put";
    f.queue->hurry(0);
    EXPECT_TRUE(f.queue->hurriedAllEnded()) << "a sync does not wait for an open writer";
    EXPECT_FALSE(std::ifstream(f.dir.path() + "/uploads/" + std::to_string(key) + ".job"))
        << "no record before the close";
    f.write(key, 12, "cd");
    EXPECT_TRUE(f.queue->put(key, newFile("s.bin"), "s.bin"));
    f.queue->hold(key); // opened again within the delay
    f.write(key, 14, "ef");
    EXPECT_TRUE(f.queue->put(key, newFile("s.bin"), "s.bin"));
    f.clock.now = f.clock.now + 1.5;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, f.drive.count()) << "the rest waits for the delay";
    f.clock.now = f.clock.now + 1;
    ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
    ASSERT_EQ(1u, f.drive.count());
    EXPECT_EQ("0123456789abcdef", f.drive.sent[0].second);
    EXPECT_EQ(0, f.drive.givenUp);
    auto ended = f.queue->takeEnded();
    ASSERT_EQ(1u, ended.size());
    EXPECT_TRUE(ended[0].settled);
    EXPECT_EQ("gen1", ended[0].order.newId);
}

// A stream whose content changes below what was written, or whose data is
// replaced before its rest goes, is given up unsent; the content goes whole
// after the put, once. A cancelled stream sends nothing.
TEST(UploadQueue, AStreamChangedBelowItsEndGoesWholeAfterItsPut) {
    struct Case {
        const char* name;
        std::function<void(QueueFixture&, uint64_t)> change;
        std::string content;
    } cases[] = {
        {"rewritten", [](QueueFixture& f, uint64_t key) { f.write(key, 2, "XY"); }, "01XY4567"},
        {"cut",
         [](QueueFixture& f, uint64_t key) {
             ::truncate(f.queue->journal().dataPath(key).c_str(), 6);
             f.queue->changed(key, 6, 6);
         },
         "012345"},
        {"replaced at the put",
         [](QueueFixture& f, uint64_t key) {
             std::string other = f.queue->journal().dataPath(key) + ".other";
             std::ofstream(other) << "saved over";
             ::rename(other.c_str(), f.queue->journal().dataPath(key).c_str());
         },
         "saved over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        f.start(0, 8);
        uint64_t key = f.queue->newKey();
        f.write(key, 0, "01234567");
        ASSERT_TRUE(f.queue->stream(key, newFile("s.bin"), "s.bin", 8));
        ASSERT_TRUE(waitFor([&] { return f.drive.pieces == 2; }));
        c.change(f, key);
        EXPECT_TRUE(f.queue->put(key, newFile("s.bin"), "s.bin"));
        ASSERT_TRUE(waitFor([&] { return f.queue->size() == 0; }));
        EXPECT_EQ(1, f.drive.givenUp);
        ASSERT_EQ(1u, f.drive.count());
        EXPECT_EQ(c.content, f.drive.sent[0].second);
        auto ended = f.queue->takeEnded();
        ASSERT_EQ(1u, ended.size()) << "a stream given up tells nothing";
        EXPECT_TRUE(ended[0].settled);
    }
    QueueFixture f;
    f.start(0, 8);
    uint64_t key = f.queue->newKey();
    f.write(key, 0, "01234567");
    ASSERT_TRUE(f.queue->stream(key, newFile("s.bin"), "s.bin", 8));
    ASSERT_TRUE(waitFor([&] { return f.drive.pieces == 2; }));
    EXPECT_TRUE(f.queue->cancel(key));
    ASSERT_TRUE(waitFor([&] { return f.drive.givenUp == 1; }));
    ASSERT_TRUE(waitFor([&] { return !f.queue->takeEnded().empty(); }));
    EXPECT_EQ(0u, f.drive.count());
    EXPECT_TRUE(f.queue->states().empty());
}

TEST(UploadQueue, BackOffDoublesUpToItsLongest) {
    // The wait is 2 to the power of failures - 1, cut at longest: 5 failures give 16, 9 give 256,
    // and 10 would give 512 but get 300. No failures mean no wait.
    struct Case {
        int failures;
        double longest, wait;
    } cases[] = {{0, 300, 0},   {1, 300, 1},    {2, 300, 2},    {5, 300, 16},
                 {9, 300, 256}, {10, 300, 300}, {40, 300, 300}, {3, 1, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(c.wait, UploadBackoffSeconds(c.failures, c.longest)) << c.failures;
}

TEST(UploadJournal, RecordsReadBackAndBrokenOnesAreRefused) {
    JournalRecord r;
    r.key = 7;
    r.order = newFile("say \"hi\"\n.txt");
    r.order.newId = "gen9";
    r.order.executable = true;
    r.order.modifiedDate = "2026-12-15T01:02:03.456Z";
    r.label = "say";
    JournalRecord back;
    ASSERT_TRUE(ReadRecord(RecordText(r), back));
    EXPECT_EQ(RecordText(r), RecordText(back));
    // An existing file's upload keeps the version it replaces, or the file
    // whose copy it goes to after a conflict.
    JournalRecord existing;
    existing.key = 8;
    existing.order.id = "file1";
    existing.order.ifMatch = "\"etag-1\"";
    existing.order.besideOf = "file0";
    existing.label = "x";
    ASSERT_TRUE(ReadRecord(RecordText(existing), back));
    EXPECT_EQ("\"etag-1\"", back.order.ifMatch);
    EXPECT_EQ("file0", back.order.besideOf);
    EXPECT_EQ(-1, back.order.heldSize) << "nothing known of what the drive holds";
    // An update that follows an upload keeps what that upload stored, and
    // the execute bit it sets.
    existing.order.setMode = true;
    existing.order.heldMd5 = "0cc175b9c0f1b6a831c399e269772661";
    existing.order.heldDate = "2026-12-15T01:02:03.000Z";
    existing.order.heldSize = 12345678901;
    ASSERT_TRUE(ReadRecord(RecordText(existing), back));
    EXPECT_EQ(RecordText(existing), RecordText(back));
    EXPECT_TRUE(back.order.setMode);
    EXPECT_EQ(12345678901, back.order.heldSize);
    // A record an earlier version wrote, without them.
    ASSERT_TRUE(ReadRecord("{\"kind\": \"cirrusvol#upload\", \"key\": 3, \"executable\": false, "
                           "\"id\": \"x\"}",
                           back));
    EXPECT_FALSE(back.order.setMode);
    EXPECT_EQ(-1, back.order.heldSize);
    EXPECT_EQ("", back.order.heldMd5);
    // A cancelled create: the id whose file goes.
    JournalRecord gone = r;
    gone.withdrawn = true;
    ASSERT_TRUE(ReadRecord(RecordText(gone), back));
    EXPECT_TRUE(back.withdrawn);
    EXPECT_EQ("gen9", back.order.newId);
    EXPECT_EQ(RecordText(gone), RecordText(back));
    const char* broken[] = {
        "",
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"parent\": \"root\", "
        "\"title\": \"t\", \"withdrawn\": true}", // no id to delete
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"id\": \"x\", "
        "\"newId\": \"g\", \"withdrawn\": true}", // a stored file is never withdrawn so
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"parent\": \"root\", "
        "\"title\": \"t\", \"newId\": \"g\", \"withdrawn\": 1}",
        "{\"kind\": \"cirrusvol#upload\"}",
        "{\"kind\": \"other\", \"key\": 1, \"executable\": false, \"id\": \"x\"}",
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false}", // no id, no title
        "{\"kind\": \"cirrusvol#upload\", \"key\": 0, \"executable\": false, \"id\": \"x\"}",
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"id\": \"x\", "
        "\"heldSize\": \"12\"}",
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"id\": \"x\", "
        "\"heldSize\": -2}",
        "{\"kind\": \"cirrusvol#upload\", \"key\": 1, \"executable\": false, \"id\": \"x\", "
        "\"setMode\": 1}",
    };
    for (const char* text : broken) EXPECT_FALSE(ReadRecord(text, back)) << text;
}

// What a mount finds in the journal: an upload needs its data; a withdrawal
// has none (data a crash left beside it goes).
TEST(UploadJournal, LoadKeepsUploadsWithTheirDataAndWithdrawalsWithout) {
    struct Case {
        const char* name;
        bool withdrawn, data;
        bool loaded; // handed to the queue
    } cases[] = {
        {"an upload with its data", false, true, true},
        {"an upload without", false, false, false},
        {"a withdrawal", true, false, true},
        {"a withdrawal with data left beside it", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        UploadJournal journal;
        std::string error;
        ASSERT_TRUE(journal.open(dir.path(), error)) << error;
        JournalRecord r;
        r.key = 5;
        r.order = newFile("t.txt");
        r.order.newId = "gen5";
        r.withdrawn = c.withdrawn;
        ASSERT_TRUE(journal.write(r));
        if (c.data) std::ofstream(journal.dataPath(5)) << "bytes";
        uint64_t next = 0;
        std::vector<std::string> lost;
        std::vector<JournalRecord> loaded = journal.load(next, lost);
        EXPECT_EQ(6u, next);
        ASSERT_EQ(c.loaded ? 1u : 0u, loaded.size());
        if (c.loaded) {
            EXPECT_EQ(c.withdrawn, loaded[0].withdrawn);
        }
        EXPECT_EQ(c.loaded ? 0u : 1u, lost.size()) << "a lost upload is told";
        struct stat st {};
        EXPECT_EQ(c.data && !c.withdrawn, ::stat(journal.dataPath(5).c_str(), &st) == 0);
    }
}
} // namespace
