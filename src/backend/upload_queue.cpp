/*
 * Sends queued file content to the drive from a fixed set of threads, with a journal record for
 * each entry put, so that a later start can resume it. A put merges its order with what the queue
 * knows, writes the record and wakes the threads; run picks an entry through nextDue, attempt
 * sends it without the lock, and ended settles it, queues it again or sets its next try. Results
 * gather in ended_ until takeEnded hands them over. Entry state is guarded by lock_. A stream is
 * sent while it is still being written; a withdrawal deletes what a cancelled create may have
 * made.
 */
#include "backend/upload_queue.h"

#include "backend/transfer_progress.h"
#include "base/transfer_all.h"
#include "support/spool_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
// Copies the file at from to to (made anew, owner-only); false when it cannot.
bool copyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    while (ok) {
        // With null offsets both descriptors' own positions move on, so each round continues where
        // the last one stopped. A return of 0 is the end of the source and the loop's successful
        // way out.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
            // No in-kernel copy here: by hand.
            char buffer[65536];
            // Rounds before the error may have copied a part, so both files start again from the
            // beginning.
            lseek(in, 0, SEEK_SET);
            if (ftruncate(out, 0) != 0) ok = false;
            lseek(out, 0, SEEK_SET);
            for (ssize_t got; ok && (got = read(in, buffer, sizeof buffer)) != 0;) {
                if (got < 0 && errno == EINTR) continue;
                // A read error other than EINTR leaves got negative, which clears ok and ends the
                // loop.
                ok = got > 0 && WriteAll(out, buffer, static_cast<size_t>(got));
            }
            break;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
    }
    close(in);
    if (out >= 0) close(out);
    // A partial copy is not left behind under the target name.
    if (!ok) unlink(to.c_str());
    return ok;
}

// A streamed entry's data as its attempt reads it: the data file itself (fd,
// owned), as far as the queue says it was written. Each wait has the bytes
// written so far go to the disk in the background, so that the flush before
// the last chunk has little left to do. Upload thread only.
class StreamedData : public ContentSource {
  public:
    using Wait = std::function<Growth(int64_t upTo)>;
    StreamedData(int fd, Wait wait) : fd_(fd), wait_(std::move(wait)) {}
    StreamedData(const StreamedData&) = delete;
    StreamedData& operator=(const StreamedData&) = delete;
    ~StreamedData() override { close(fd_); }
    int64_t contentLength() const override { return length_; }
    int64_t readAt(int64_t offset, void* data, size_t n) const override {
        if (offset < 0 || offset >= length_) return 0;
        // A read is cut at the length last granted by waitFor: with length_ 1000, offset 900 and n
        // 4096 it returns 100 bytes. Bytes past that may be in the file already but have not been
        // announced.
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - offset));
        return ReadAllAt(fd_, offset, data, n) ? static_cast<int64_t>(n) : -1;
    }
    bool growing() const override { return true; }
    Growth waitFor(int64_t upTo) const override {
        Growth growth = wait_(upTo);
        // Given up, length_ stays as it was; the sender learns of it from the returned growth.
        if (growth.givenUp) return growth;
        length_ = growth.length;
        // Only starts the write-back of the new range and does not wait for it. The final growth
        // needs none, as awaitStream has flushed the data through the journal before returning it.
        if (length_ > synced_ && !growth.final)
            sync_file_range(fd_, synced_, length_ - synced_, SYNC_FILE_RANGE_WRITE);
        synced_ = length_;
        return growth;
    }

  private:
    int fd_;
    Wait wait_;
    mutable int64_t length_ = 0, synced_ = 0;
};

} // namespace

const char* UploadFailureText(CloudFailure kind) {
    switch (kind) {
    case CloudFailure::None:
        return "none";
    case CloudFailure::Network:
        return "no full answer from the drive (no connection, or a transfer that stalled or was "
               "cut)";
    case CloudFailure::Service:
        return "the service failed";
    case CloudFailure::QuotaFull:
        return "the drive is full";
    case CloudFailure::Refused:
        return "the sign-in was refused";
    case CloudFailure::NotFound:
        return "the file is gone from the drive";
    case CloudFailure::Interrupted:
        return "interrupted";
    case CloudFailure::TooLarge:
        return "too large";
    case CloudFailure::Changed:
        return "the file changed on the drive since";
    }
    // Reached only by a value that no case above names.
    return "failed";
}

// Rewrites an order that is still queued so that it continues from the upload that just ended:
// next then updates the file that upload stored, whether it was a create or an update. Used both
// when newer content came during an attempt (ended) and when a put comes after the attempt settled
// but before its end was taken (put).
void FollowUpload(UploadOrder& next, const UploadOrder& sent, const UploadEnd& end,
                  bool keepConflicts) {
    next.id = end.item.id;
    next.newId.clear();
    // The drive holds what the attempt sent: the same content is not sent
    // again, and a new file's execute bit changed since its creation went is
    // set by the next one.
    if (sent.id.empty()) next.setMode = next.executable != end.item.executable;
    next.heldMd5 = end.item.md5Checksum;
    next.heldDate = end.item.modifiedDate;
    next.heldSize = end.item.fileSize;
    if (!end.besideOf.empty()) {
        next.besideOf = end.besideOf;
        // The next upload goes to the copy beside the file, whose id was set above. A version of
        // the original file would not match there, so the condition is dropped.
        next.ifMatch.clear();
    } else if (!sent.ifMatch.empty() || (sent.id.empty() && keepConflicts)) {
        // The upload itself gave the file a new version, so a condition on the old etag would now
        // fail against our own change. An unconditional update stays unconditional.
        next.ifMatch = end.item.etag;
    }
}

// The wait doubles with each failure: 1, 2, 4, 8 s and so on, up to longest. With longest 60 the
// seventh failure gives 64, cut to 60. The exponent stops at 30, so a long run of failures cannot
// overflow the value.
double UploadBackoffSeconds(int failures, double longest) {
    if (failures <= 0) return 0;
    double wait = std::ldexp(1.0, failures > 30 ? 30 : failures - 1);
    return wait < longest ? wait : longest;
}

// Loads the resumed records before a thread starts, which is why no lock is taken here. They are
// due at once, and a record marked withdrawn goes on as a deletion.
UploadQueue::UploadQueue(UploadJournal journal, std::vector<JournalRecord> resumed,
                         UploadQueueSettings settings, UploadWork work, Clock clock,
                         std::function<void()> ready)
    : journal_(std::move(journal)), settings_(std::move(settings)), work_(std::move(work)),
      clock_(std::move(clock)), ready_(std::move(ready)),
      cancelled_([this] { return stopping_.load(); }) {
    double now = clock_();
    for (JournalRecord& record : resumed) {
        // New keys start above the highest resumed one, so a new entry cannot take over the
        // journal record or data file of an old one.
        nextKey_ = std::max(nextKey_, record.key + 1);
        Entry& e = entries_[record.key];
        e.record = std::move(record);
        // Generation 0 stands for a stream not put yet, which has no record and is not counted; a
        // resumed entry has been put, so it starts at 1.
        e.generation = 1;
        e.dueAt = now;
        e.resumed = true;
        e.withdrawal = e.record.withdrawn;
    }
    int count = settings_.transfers < 1 ? 1 : settings_.transfers;
    for (int i = 0; i < count; ++i) {
        threads_.push_back(std::make_unique<Thread>(settings_.http));
        // The Thread object is on the heap, so this reference stays good while threads_ grows.
        Thread& t = *threads_.back();
        t.thread = std::thread([this, &t] { run(t); });
    }
}

UploadQueue::~UploadQueue() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock, so that a thread between its test of stopping_ and its wait cannot
        // miss the wake-up. The lock is released before the joins, because the threads need it to
        // finish.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t->thread.join();
}

uint64_t UploadQueue::newKey() {
    std::lock_guard<std::mutex> guard(lock_);
    return nextKey_++;
}

// Looks from the newest end backwards, and the newest one for the key alone decides. The caller
// holds lock_ and must use the pointer before ended_ is changed, since it points into that list.
UploadAttempt* UploadQueue::untakenEnd(uint64_t key) {
    for (auto a = ended_.rbegin(); a != ended_.rend(); ++a)
        if (a->key == key) return a->settled || a->dataGone ? &*a : nullptr;
    return nullptr;
}

// Completes the order from the entry or the untaken end it follows, writes the journal, and only
// then changes the entry. On a failed write it returns false, and an entry already put keeps its
// earlier order and stays queued.
bool UploadQueue::put(uint64_t key, const UploadOrder& order, const std::string& label) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    JournalRecord record{key, order, label};
    // Settled, the end not taken: the volume put this before it learnt of the
    // end, so it follows that upload as a put during it would have.
    UploadAttempt* over = found == entries_.end() ? untakenEnd(key) : nullptr;
    if (over != nullptr && over->settled) {
        if (record.order.id.empty() && record.order.newId.empty())
            record.order.newId = over->order.newId;
        FollowUpload(record.order, over->order, over->end, settings_.keepConflicts);
    } else if (found != entries_.end()) {
        const UploadOrder& before = found->second.record.order;
        // A new file that an earlier attempt made on the drive is updated from
        // now on, with the execute bit wanted since its creation went.
        if (!before.id.empty() && record.order.id.empty()) {
            record.order.id = before.id;
            record.order.setMode = before.executable != record.order.executable;
        }
        if (record.order.id.empty() && record.order.newId.empty())
            record.order.newId = before.newId;
        // What the drive holds under the id stays known, and so does a change
        // of the execute bit not sent yet.
        if (!before.id.empty() && before.id == record.order.id) {
            // Joined, not replaced: if the queued order still had to set the execute bit, a put
            // that knows nothing of it must not lose that. The held values are taken over only
            // when the new order brings none.
            record.order.setMode = record.order.setMode || before.setMode;
            if (record.order.heldMd5.empty()) {
                record.order.heldMd5 = before.heldMd5;
                record.order.heldDate = before.heldDate;
                record.order.heldSize = before.heldSize;
            }
        }
    }
    if (!journal_.write(record)) {
        // A stream not put yet ends: nothing would ever make it whole.
        if (found != entries_.end() && found->second.generation == 0) {
            found->second.givenUp = true;
            wake_.notify_all();
        }
        return false;
    }
    Entry& e = entries_[key];
    // The end taken later tells of an upload that left this content queued;
    // the next attempt waits for the volume to take it (resume).
    if (over != nullptr) {
        e.paused = over->settled;
        over->settled = over->dataGone = false;
    }
    e.record = std::move(record);
    // ended compares this with sentGeneration to tell whether the content just sent is still the
    // latest.
    e.generation++;
    e.held = false;
    e.cancelled = false;
    // Each put starts the delay anew, so several saves in quick succession go up as one. A hurried
    // entry skips the delay.
    e.dueAt = clock_() + settings_.delaySeconds;
    if (e.hurried) e.dueAt = clock_();
    wake_.notify_all();
    return true;
}

// A held entry is not started by nextDue, and a stream does not count as closed while held. An
// attempt already running goes on, but ended then keeps the entry instead of settling it. A
// withdrawal is not held, or its deletion would not start.
void UploadQueue::hold(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found != entries_.end() && !found->second.withdrawal) found->second.held = true;
}

// The due time is left alone, so an entry whose delay ran out while it was held can start at once.
void UploadQueue::letGo(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.held) return;
    found->second.held = false;
    wake_.notify_all();
}

// Drops the queued content and sees to it that a file the upload created does not stay on the
// drive. made is the id of such a file, from an untaken end or from the id reserved for a create.
// Returns true while an attempt still runs; madeId gets the id to be deleted, or "".
bool UploadQueue::cancel(uint64_t key, std::string* madeId) {
    std::lock_guard<std::mutex> guard(lock_);
    if (madeId != nullptr) madeId->clear();
    // A create that made the file and ended, its end not taken: the volume
    // never learns the file's id.
    std::string made;
    std::optional<JournalRecord> madeBy;
    for (UploadAttempt& a : ended_) {
        if (a.key != key || a.cancelled || a.withdrawal || !a.end.ok || !a.order.id.empty())
            continue;
        a.cancelled = true;
        made = a.end.item.id;
        madeBy = JournalRecord{key, a.order, a.label};
    }
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (made.empty()) return false;
        if (madeId != nullptr) *madeId = made;
        withdrawLocked(key, *madeBy, made);
        return false;
    }
    Entry& e = found->second;
    if (!e.withdrawal) {
        // The id is stored before the create is sent, so a non-empty newId means the file may
        // exist even if no answer came. An entry that updates an existing file leaves made empty,
        // and the file on the drive is not touched.
        if (made.empty() && e.record.order.id.empty()) made = e.record.order.newId;
        if (made.empty()) {
            journal_.remove(key);
        } else {
            withdrawLocked(key, e.record, made);
        }
        // The running attempt still uses the entry, so it is only marked. The sender can see the
        // mark through withdrawn, and ended then erases the entry or lets its withdrawal start.
        if (e.running) {
            e.cancelled = true;
        } else if (made.empty()) {
            entries_.erase(found);
            return false;
        }
    }
    if (madeId != nullptr) *madeId = e.withdrawal ? e.record.order.newId : "";
    return e.running;
}

// Turns the entry, or a new one, into a task to delete the file id. The caller holds lock_. The
// record is taken by value because the caller may pass the entry's own record, which is
// overwritten below.
bool UploadQueue::withdrawLocked(uint64_t key, JournalRecord record, const std::string& id) {
    record.key = key;
    record.withdrawn = true;
    record.order.id.clear();
    record.order.newId = id;
    // Without its record the next mount does nothing of it: never would it
    // send the create again.
    bool written = journal_.write(record);
    if (!written) journal_.remove(key);
    Entry& e = entries_[key];
    e.record = std::move(record);
    e.withdrawal = true;
    // At 0, as for a stream cancelled before its put, nextDue would pass the entry over and the
    // deletion would not run.
    e.generation = std::max<uint64_t>(e.generation, 1);
    e.held = e.paused = false;
    e.failuresInRow = 0;
    e.dueAt = clock_();
    // A running attempt still reads these flags in awaitStream; ended clears them when it is over.
    if (!e.running) e.stream = e.givenUp = e.final = false;
    wake_.notify_all();
    return written;
}

void UploadQueue::retitle(uint64_t key, const std::string& parentId, const std::string& title,
                          const std::string& label) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.cancelled || found->second.withdrawal) return;
    JournalRecord& record = found->second.record;
    record.label = label;
    // Only a create sends its place and name along with the content. For a file already on the
    // drive just the label changes.
    if (record.order.id.empty()) {
        record.order.parentId = parentId;
        record.order.title = title;
    }
    // A stream not put yet has no record; its put writes one.
    if (found->second.generation > 0) journal_.write(record);
}

// Moves the version condition from before to now, for a change made to the file outside this
// queue's uploads. An order without a condition, or with one on another version, is left as it is.
void UploadQueue::rematch(uint64_t key, const std::string& before, const std::string& now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.cancelled || found->second.withdrawal) return;
    JournalRecord& record = found->second.record;
    if (record.order.ifMatch.empty() || record.order.ifMatch != before) return;
    record.order.ifMatch = now;
    if (found->second.generation > 0) journal_.write(record);
}

// True when no attempt of the key runs and no end of it waits to be taken. The entry is paused
// even when the answer is false, so no further attempt starts and the caller can ask again later.
bool UploadQueue::pause(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    bool endWaits = false;
    for (const UploadAttempt& a : ended_) endWaits = endWaits || a.key == key;
    auto found = entries_.find(key);
    if (found == entries_.end()) return !endWaits;
    found->second.paused = true;
    return !found->second.running && !endWaits;
}

void UploadQueue::resume(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !found->second.paused) return;
    found->second.paused = false;
    wake_.notify_all();
}

// Key 0 means the whole queue. The mark outlives this call: a later put sees it and skips the
// delay, and a running stream sees it in awaitStream. A stream not put yet is passed over, as its
// content is not complete.
void UploadQueue::hurry(uint64_t key) {
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_();
    for (auto& [k, e] : entries_) {
        if ((key != 0 && k != key) || e.generation == 0) continue;
        e.hurried = true;
        e.held = false;
        if (!e.running) e.dueAt = now;
    }
    wake_.notify_all();
}

// The two results are written only when the answer is true. A cancelled entry or a withdrawal
// counts as not queued, since its content is no longer meant for the drive.
bool UploadQueue::queued(uint64_t key, bool* waitedFor, CloudFailure* lastFailure) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.cancelled || found->second.withdrawal)
        return false;
    if (waitedFor != nullptr) *waitedFor = found->second.hurried;
    if (lastFailure != nullptr) *lastFailure = found->second.lastFailure;
    return true;
}

// Ends not taken are searched as well: until the volume takes such an end, it has not learnt from
// the queue that the file with this id is its own.
bool UploadQueue::makes(const std::string& id) const {
    if (id.empty()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, e] : entries_)
        if (e.record.order.id.empty() && e.record.order.newId == id) return true;
    for (const UploadAttempt& a : ended_)
        if (a.order.id.empty() && a.order.newId == id) return true;
    return false;
}

// A failed attempt clears hurried, so true means that each hurried upload has had its try, not
// that its content was stored.
bool UploadQueue::hurriedAllEnded() const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, e] : entries_)
        if (e.hurried && !e.cancelled) return false;
    return true;
}

size_t UploadQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t queued = 0;
    for (const auto& [key, e] : entries_) queued += e.generation > 0 ? 1 : 0;
    return queued;
}

// A stream keeps its thread until the writer is done, so one thread is left for other uploads: 3
// transfers allow 2 streams, 1 transfer allows none.
bool UploadQueue::mayStream(int64_t length) const {
    std::lock_guard<std::mutex> guard(lock_);
    return settings_.streamFrom > 0 && length >= settings_.streamFrom &&
           streamsLocked() < settings_.transfers - 1;
}

int UploadQueue::streamsLocked() const {
    int streams = 0;
    for (const auto& [key, e] : entries_) streams += e.stream ? 1 : 0;
    return streams;
}

bool UploadQueue::stream(uint64_t key, const UploadOrder& order, const std::string& label,
                         int64_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    // The limits are tested again because the lock was free since mayStream answered, and another
    // stream may have begun. A key that is already queued is refused too.
    if (settings_.streamFrom <= 0 || length < settings_.streamFrom ||
        streamsLocked() >= settings_.transfers - 1 || entries_.count(key) != 0)
        return false;
    Entry& e = entries_[key];
    e.record = {key, order, label};
    e.stream = true;
    // Held with generation 0 until the put. nextDue starts it all the same because of stream,
    // while awaitStream will not report the data as final before the put has come and the hold is
    // gone.
    e.held = true;
    e.streamed = e.total = length;
    e.dueAt = clock_();
    wake_.notify_all();
    return true;
}

void UploadQueue::changed(uint64_t key, int64_t from, int64_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& e = found->second;
    if (!e.stream || e.final || e.givenUp) return;
    // Bytes below streamed may have been sent already, so a change there makes the attempt
    // useless. With streamed at 100, a write from 100 to 150 extends it to 150; a later write from
    // 120 gives the stream up.
    if (from < e.streamed) {
        e.givenUp = true;
    } else {
        e.streamed = e.total = length;
        // The attempt is woken only once it has the bytes it waits for, not by each small write.
        if (length < e.wantedUpTo) return;
    }
    wake_.notify_all();
}

// Blocks the upload thread until one of three things holds: the stream is given up, the data is
// closed and due and so final, or at least upTo bytes are written. Closing is tested before upTo,
// so that the last part is reported as final even when enough bytes were there anyway.
ContentSource::Growth UploadQueue::awaitStream(uint64_t key, int64_t upTo, UploadOrder& order,
                                               int fd) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        Entry& e = entries_[key];
        if (stopping_ || e.cancelled || e.givenUp) return {e.streamed, false, true};
        double now = clock_();
        // Put at least once and not held open again since. Even then the usual delay runs first
        // unless hurried, which leaves time for further writes to join the stream.
        bool closed = e.generation > 0 && !e.held;
        if (closed && (e.hurried || e.dueAt <= now)) {
            // The data file must still be the one read, as long as written:
            // data put in its place (a save over the file) goes whole.
            struct stat reading {
            }, named{};
            if (fstat(fd, &reading) != 0 || stat(journal_.dataPath(key).c_str(), &named) != 0 ||
                reading.st_ino != named.st_ino || reading.st_dev != named.st_dev ||
                reading.st_size != e.streamed) {
                e.givenUp = true;
                return {e.streamed, false, true};
            }
            e.final = true;
            // When run took its generation the put had usually not come yet. Taking it again here
            // lets ended see that the content sent is the content put, and settle the entry.
            e.sentGeneration = e.generation;
            // The date is known only from the put. order is the attempt's own copy, the one being
            // sent, so it has to be changed here.
            order.modifiedDate = e.record.order.modifiedDate;
            ContentSource::Growth growth{e.streamed, true, false};
            // Flushing can take long and would hold up every other caller of the queue. final is
            // set already, so changed leaves the stream alone meanwhile.
            guard.unlock();
            journal_.sync(key);
            return growth;
        }
        if (e.streamed >= upTo) return {e.streamed, false, false};
        // Tells changed how far the data must grow before a wake-up is worth it.
        e.wantedUpTo = upTo;
        // Closed, it sleeps until the entry is due, at least 0.01 s and at most 1 s; open, 1 s.
        // The tests above are thus repeated regularly even without a wake-up.
        double wait = closed ? std::max(0.01, e.dueAt - now) : 1.0;
        wake_.wait_for(guard, std::chrono::duration<double>(std::min(wait, 1.0)));
    }
}

// Hands over the ends in the order they came and leaves the list empty, so each is taken once.
std::vector<UploadAttempt> UploadQueue::takeEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(ended_, {});
}

std::vector<UploadState> UploadQueue::states() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<UploadState> out;
    for (const auto& [key, e] : entries_) {
        if (e.cancelled || (e.generation == 0 && !e.stream)) continue;
        if (e.withdrawal) {
            out.push_back({key, e.record.label + " (removed here: deleting what its upload made)",
                           e.running, 0, 0, e.failuresInRow, e.lastError, e.resumed});
            continue;
        }
        // Waiting, the entry's size is that of its queued data.
        int64_t total = e.total;
        struct stat st {};
        // While an attempt runs, e.total is the size being sent, which newer content in the data
        // file must not change.
        if (!e.running && stat(journal_.dataPath(key).c_str(), &st) == 0) total = st.st_size;
        out.push_back({key, e.record.label, e.running, e.running ? e.done : 0, total,
                       e.failuresInRow, e.lastError, e.resumed});
    }
    return out;
}

// Hurries everything and waits until the queue is empty or the seconds are over. Returns how many
// put entries are left; 0 means none.
size_t UploadQueue::drain(double seconds, const std::function<void(const std::string&)>& log,
                          const std::function<void()>& takeEnds) {
    // Set before hurry, so that attempts failing from now on get the short retry wait.
    draining_ = true;
    hurry(0);
    double start = clock_(), told = start;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        size_t left = 0;
        for (const auto& [key, e] : entries_) left += e.generation > 0 ? 1 : 0;
        double now = clock_();
        if (left == 0 || now - start >= seconds) return left;
        // Ends must be taken while draining: an entry with newer content stays paused until its
        // last end is taken, and would otherwise hold the drain to its time limit. The lock is
        // released because taking them calls back into the queue.
        if (!ended_.empty() && takeEnds) {
            guard.unlock();
            takeEnds();
            guard.lock();
            continue;
        }
        if (now - told >= 5) {
            int64_t done = 0, total = 0;
            std::string names;
            for (const auto& [key, e] : entries_) {
                done += e.done;
                total += e.total;
                if (names.size() < 200)
                    names += (names.empty() ? "" : ", ") + e.record.label +
                             (e.running ? " (sending)"
                              : e.held  ? " (open)"
                                        : "");
            }
            guard.unlock();
            log("waiting for " + std::to_string(left) + " upload(s) to end (" +
                std::to_string(done) + " of " + std::to_string(total) + " bytes sent): " + names);
            guard.lock();
            told = now;
        }
        wake_.wait_for(guard, std::chrono::milliseconds(200));
    }
}

// Picks the entry that has been due longest, or 0 when none is. wait becomes the time until the
// next one is due, at most 1 s. At time 10, with entries due at 9, 7 and 10.4, the one due at 7 is
// chosen; with only the last, wait is 0.4. The caller holds lock_.
uint64_t UploadQueue::nextDue(double now, double& wait) const {
    wait = 1;
    uint64_t best = 0;
    double bestDue = 0;
    for (const auto& [key, e] : entries_) {
        if (e.running || e.cancelled || e.paused) continue;
        if (e.stream) return key; // at once: the writer is writing it
        if (e.held || e.generation == 0) continue;
        if (e.dueAt <= now) {
            if (best == 0 || e.dueAt < bestDue) {
                best = key;
                bestDue = e.dueAt;
            }
        } else if (e.dueAt - now < wait) {
            wait = e.dueAt - now;
        }
    }
    return best;
}

// Holds lock_ throughout except during an attempt, so choosing an entry and marking it as running
// are one step, and no two threads send the same key.
void UploadQueue::run(Thread& t) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        double wait = 1;
        uint64_t key = nextDue(clock_(), wait);
        if (key == 0) {
            wake_.wait_for(guard, std::chrono::duration<double>(wait > 0.01 ? wait : 0.01));
            continue;
        }
        Entry& e = entries_[key];
        e.running = true;
        // A put during the attempt raises generation above this, which tells ended that newer
        // content is waiting.
        e.sentGeneration = e.generation;
        e.done = 0;
        guard.unlock();
        attempt(t, key);
        guard.lock();
    }
}

// One try at an entry: a deletion for a withdrawal, otherwise an id for a new file if it has none,
// then the content from a stream or a copy. The ways out all pass through ended, then ready_ with
// no lock held.
void UploadQueue::attempt(Thread& t, uint64_t key) {
    UploadOrder order;
    bool streamed = false, withdrawal = false;
    std::string label;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The attempt works on its own copies, as put, retitle or rematch may change the record
        // while it runs.
        order = entries_[key].record.order;
        streamed = entries_[key].stream;
        withdrawal = entries_[key].withdrawal;
        label = entries_[key].record.label;
    }
    if (withdrawal) {
        UploadEnd end;
        end.ok = !work_.withdraw; // nothing to delete with: nothing is done
        if (work_.withdraw)
            end = work_.withdraw(*t.handle, t.reply, order.newId, label, cancelled_);
        // A failed attempt may leave the handle in any state, so the thread's next one starts with
        // a new handle.
        if (!end.ok) t.handle = std::make_unique<HttpHandle>(settings_.http);
        ended(key, std::move(end), order);
        if (ready_) ready_();
        return;
    }
    // A stream sends what is written as it comes: it is never compared first.
    if (streamed) order.heldMd5.clear();
    UploadEnd end;
    std::string data = journal_.dataPath(key);
    struct stat st {};
    // Only a missing file counts as gone for good. Another error goes on to the copy below, where
    // failing to read it is a failure that is tried again later.
    if (!streamed && stat(data.c_str(), &st) != 0 && errno == ENOENT) {
        // Nothing here can ever make it whole: the entry goes at once.
        ended(key, std::move(end), order, true);
        if (ready_) ready_();
        return;
    }
    if (order.id.empty() && order.newId.empty()) {
        // Without an id the create is not sent: the send below is skipped and the attempt ends
        // with what end holds. The next try asks again.
        order.newId = work_.takeId(*t.handle, t.reply, end.failure);
        std::lock_guard<std::mutex> guard(lock_);
        Entry& e = entries_[key];
        // Kept before the first create is sent, so that no repeat makes a
        // second file (a stream not put yet has no record: its put keeps it).
        if (!order.newId.empty() && !e.cancelled) {
            e.record.order.newId = order.newId;
            if (e.generation > 0) journal_.write(e.record);
        }
        // Withdrawn meanwhile: no file is made whose id nobody knows.
        if (e.cancelled) order.newId.clear();
    }
    if (!order.id.empty() || !order.newId.empty()) {
        // Sending a copy lets the data file be written during the upload without mixing two states
        // of it in what the drive receives.
        std::string sending = data + ".send";
        // A stream reads the data itself; other uploads a copy, read as any
        // spool file (kept: removed below by name).
        std::unique_ptr<ContentSource> content;
        if (streamed) {
            int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
            // order is captured by reference so that awaitStream can fill in its date. The
            // descriptor belongs to StreamedData, which closes it.
            if (fd >= 0)
                content = std::make_unique<StreamedData>(fd, [this, key, &order, fd](int64_t upTo) {
                    return awaitStream(key, upTo, order, fd);
                });
        } else {
            journal_.sync(key);
            if (copyFile(data, sending)) content = SpoolFile::adopt(sending);
        }
        if (!content) {
            int error = errno;
            end.failure = CloudFailure::Service;
            std::lock_guard<std::mutex> guard(lock_);
            // Withdrawn meanwhile, its data may have gone to another entry.
            if (!entries_[key].cancelled)
                end.logLines.push_back("the queued content " + data +
                                       " cannot be read: " + std::strerror(error));
        } else {
            {
                std::lock_guard<std::mutex> guard(lock_);
                // A stream's total is kept by stream and changed, as its length is not known here
                // yet.
                if (!streamed) entries_[key].total = content->contentLength();
                // Read again, because retitle may have changed it since the attempt began.
                label = entries_[key].record.label;
            }
            // Goes out of scope before ended is called below, so the board no longer counts the
            // transfer as running when the queue entry is settled.
            TransferProgress lines(TransferDirection::Upload, label, content->contentLength());
            auto progress = [this, key, &lines](int64_t done) {
                // Called without lock_, since it may write a log line.
                lines.reached(done);
                std::lock_guard<std::mutex> guard(lock_);
                entries_[key].done = done;
            };
            // Tells the sender that this one entry was cancelled, whereas cancelled_ tells it that
            // the whole queue is stopping.
            auto withdrawn = [this, key] {
                std::lock_guard<std::mutex> guard(lock_);
                return entries_[key].cancelled;
            };
            end = work_.send(*t.handle, t.reply, order, *content, progress, cancelled_, withdrawn);
            if (!streamed) unlink(sending.c_str());
        }
    }
    if (!end.ok) t.handle = std::make_unique<HttpHandle>(settings_.http);
    ended(key, std::move(end), order);
    if (ready_) ready_();
}

// Decides what becomes of the entry after an attempt: gone with its data, a deletion finished, a
// stream given up, cancelled, stored, or failed and tried again. Except for a stream given up, and
// a deletion cut short by stopping, an end is put in ended_ under the same lock, so no caller sees
// one change without the other.
void UploadQueue::ended(uint64_t key, UploadEnd end, const UploadOrder& sent, bool dataGone) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& e = entries_[key];
    e.running = false;
    // Withdrawn meanwhile, a withdrawal stays: it goes on as any cancelled attempt's end.
    if (dataGone) end.failure = CloudFailure::Service;
    if (dataGone && !e.withdrawal) {
        UploadAttempt a{key, sent, e.record.label, false, e.cancelled, false, true, end};
        // For a cancelled entry cancel has removed the record already.
        if (!e.cancelled) journal_.remove(key);
        entries_.erase(key);
        ended_.push_back(std::move(a));
        wake_.notify_all();
        return;
    }
    // The attempt was the deletion itself. With cancelled also set it was the upload that cancel
    // broke into, and the deletion is still to come.
    if (e.withdrawal && !e.cancelled) {
        withdrawalEnded(key, e, std::move(end));
        wake_.notify_all();
        return;
    }
    // Giving up a stream is no failure of the drive: nothing is counted, no wait is added and no
    // end is told.
    bool givenUp = e.stream && !end.ok && e.givenUp && !e.cancelled;
    // An entry is streamed in one attempt at most. Whatever remains of it goes from the data file
    // as an ordinary upload, once it is put and not held.
    e.stream = e.givenUp = e.final = false;
    e.streamed = e.wantedUpTo = 0;
    if (givenUp) {
        // Nothing to tell: the data goes whole once put (or at once, if it was).
        if (e.hurried) e.dueAt = clock_();
        wake_.notify_all();
        return;
    }
    UploadAttempt a{key, sent, e.record.label, false, e.cancelled, false, false, end};
    if (e.cancelled && e.withdrawal) {
        // What the create may have made goes next.
        e.cancelled = false;
        e.dueAt = clock_();
    } else if (e.cancelled) {
        entries_.erase(key);
    } else if (end.ok) {
        e.failuresInRow = 0;
        e.lastFailure = CloudFailure::None;
        e.lastError.clear();
        // Sent at generation 3 and put again meanwhile, the entry is at 4 and stays. It stays as
        // well while held, since more writes may follow; only otherwise are record and entry
        // dropped.
        if (e.generation == e.sentGeneration && !e.held) {
            journal_.remove(key);
            a.settled = true;
            entries_.erase(key);
        } else {
            // Newer content came meanwhile: it goes to the file just stored,
            // replacing the version this upload made (or, after a conflict,
            // to the copy beside the file).
            FollowUpload(e.record.order, sent, end, settings_.keepConflicts);
            journal_.write(e.record);
            // The volume takes this end before the next attempt: a rename
            // made here meanwhile goes first, and the next one replaces the
            // version it makes.
            e.paused = true;
            e.dueAt = clock_() + settings_.delaySeconds;
            if (e.hurried) e.dueAt = clock_();
        }
    } else if (!stopping_) {
        // Skipped while stopping: the journal record stays as it is, and the next start resumes it
        // with no failures counted.
        e.failuresInRow++;
        e.lastFailure = end.failure;
        e.lastError = UploadFailureText(end.failure);
        // Whoever waits for the hurried upload learns of the failure now, through hurriedAllEnded,
        // and is not kept through the retries.
        e.hurried = false;
        // While the unmount waits, a failed upload is tried again within a second.
        e.dueAt = clock_() +
                  UploadBackoffSeconds(e.failuresInRow, draining_ ? 1.0 : settings_.longestWait);
    }
    ended_.push_back(std::move(a));
    wake_.notify_all();
}

// Settles a deletion or sets its next try. The caller holds lock_ and passes the entry e, which
// may be erased here, so what is told about it is copied into a first.
void UploadQueue::withdrawalEnded(uint64_t key, Entry& e, UploadEnd end) {
    UploadAttempt a;
    a.key = key;
    a.order = e.record.order;
    a.label = e.record.label;
    a.withdrawal = true;
    CloudFailure failure = end.failure;
    // These failures may pass, so the deletion is tried again. With the others it is dropped, and
    // a log line gives the id of the file concerned.
    bool again =
        !end.ok && (failure == CloudFailure::Network || failure == CloudFailure::Service ||
                    failure == CloudFailure::Interrupted || failure == CloudFailure::Refused);
    if (!end.ok && !again)
        end.logLines.push_back("'" + a.label +
                               "' was removed here after its upload began; the drive keeps what "
                               "that upload made (" +
                               a.order.newId + "): " + UploadFailureText(failure));
    a.end = std::move(end);
    // The record marked withdrawn is still in the journal, and the constructor takes it up as a
    // deletion again.
    if (again && stopping_) return; // the next mount settles it
    if (again) {
        e.failuresInRow++;
        e.lastFailure = failure;
        e.lastError = UploadFailureText(failure);
        e.hurried = false;
        e.dueAt = clock_() +
                  UploadBackoffSeconds(e.failuresInRow, draining_ ? 1.0 : settings_.longestWait);
    } else {
        journal_.remove(key);
        entries_.erase(key);
    }
    // A failure that will be tried again is told too, so one withdrawal can give several ends.
    ended_.push_back(std::move(a));
}
