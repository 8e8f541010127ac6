#pragma once
// The write-back queue. A file closed here waits in the journal
// (support/upload_journal.h) and is uploaded from there by the upload threads,
// `transfers` at a time, each on a connection of its own, once write_back_delay
// has passed since it was last queued: a file written in pieces is sent once.
// A file queued again while it waits is sent once, with its last content; one
// queued again while it uploads is sent again afterwards, only for its last
// content. Each upload sends a copy of the data taken as it starts, so the
// volume may change the data meanwhile.
//
// A large file written in sequence is streamed: its upload starts while it is
// still being written (stream), before its first put, and sends each chunk of
// the data as the writer passes it; the put that queues it lets the upload send
// the rest, after write_back_delay as any put (a writer that opens it again
// within the delay and appends goes on in the same upload). A change below
// what the writer had passed gives the stream up: its session stays
// unfinished, and the data is sent whole after the put as any queued data.
// A stream reads the data file itself, not a copy. A failed upload stays queued and is
// tried again after a back-off (1 s, doubling, at most longestWait); nothing
// leaves the queue but a finished upload of the latest content or a cancel.
//
// Threads: the task process calls every member function; the upload threads
// run the uploads and call ready() whenever an ended attempt can be taken
// (takeEnded). The destructor ends running transfers within about a second and
// joins the threads; what has not been uploaded stays in the journal.
//
// An entry that settles leaves the queue on its upload thread, but the task
// process learns it only at takeEnded: until then its key is still the
// volume's, and a put or cancel of it means what it would have meant had it
// come just before the end (the attempt taken then says so: not settled, or
// cancelled). A data file missing at an attempt's start (removed behind the
// queue's back) makes the entry leave at once (dataGone), never retried.
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"
#include "backend/reply_text.h"
#include "backend/upload_sender.h"
#include "support/upload_journal.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct UploadQueueSettings {
    double delaySeconds = 2; // after the last queueing, before the upload starts
    int transfers = 4;       // uploads at a time
    double longestWait = 300;
    // conflicts=keep: content queued again while an upload ran names the
    // version that upload made (UploadOrder::ifMatch).
    bool keepConflicts = true;
    // Data of at least this many bytes may be streamed (0: never); at most
    // transfers - 1 streams run at a time.
    int64_t streamFrom = 0;
    HttpSettings http; // of each upload thread's handle
};

// What an upload thread runs, on its own handle and reply text.
struct UploadWork {
    // A generated id for a new file; "" with failure set when none came.
    std::function<std::string(HttpHandle&, cReplyText&, CloudFailure& failure)> takeId;
    // Sends content as order says (SendUpload). progress may be called with the
    // bytes the drive holds; cancelled turns true when the queue stops (what
    // runs may be cut off), withdrawn when the entry is cancelled (what runs
    // ends as it does; nothing more need be sent).
    std::function<UploadEnd(HttpHandle&, cReplyText&, const UploadOrder&, const ContentSource&,
                            const std::function<void(int64_t)>& progress,
                            const std::function<bool()>& cancelled,
                            const std::function<bool()>& withdrawn)>
        send;
    // Deletes the file a cancelled create may have made under id (label: its
    // local name, for the log): ok when the drive does not hold it (any more),
    // with a log line saying which; failure set otherwise.
    std::function<UploadEnd(HttpHandle&, cReplyText&, const std::string& id,
                            const std::string& label, const std::function<bool()>& cancelled)>
        withdraw;
};

// One ended attempt, for the task process.
struct UploadAttempt {
    uint64_t key = 0;
    UploadOrder order; // as it was sent
    std::string label;
    // The upload of the latest content succeeded: the entry has left the queue.
    bool settled = false;
    // The entry was cancelled while this attempt ran, or before its end was
    // taken (it has left the queue, or stays as a withdrawal).
    bool cancelled = false;
    // A withdrawal ended (what a cancelled create made is gone from the drive,
    // or, with end not ok, could not be): its log lines say so.
    bool withdrawal = false;
    // The entry's data file was missing when the attempt began: the entry has
    // left the queue without sending anything (unless its key was put again
    // before this end was taken: it waits then with the data put).
    bool dataGone = false;
    UploadEnd end;
};

// One entry as `cirrusvol status` shows it.
struct UploadState {
    uint64_t key = 0;
    std::string label;
    bool running = false;
    int64_t done = 0, total = 0;
    int attempts = 0; // attempts ended in a row without success
    std::string lastError;
    bool resumed = false; // left queued by an earlier mount
};

class UploadQueue {
  public:
    using Clock = std::function<double()>; // seconds, monotonic

    // Starts the threads on journal (opened); records already in it are
    // queued at once (resumed). ready may be called from any upload thread.
    UploadQueue(UploadJournal journal, std::vector<JournalRecord> resumed,
                UploadQueueSettings settings, UploadWork work, Clock clock,
                std::function<void()> ready);
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;
    ~UploadQueue();

    const UploadJournal& journal() const { return journal_; }
    // A key for a new entry; its data goes to journal().dataPath(key) before put.
    uint64_t newKey();
    // Queues key (new or again) to upload the data at its path as order says,
    // write_back_delay from now. False when the record cannot be written (the
    // entry is then not queued). A key whose entry settled with its end not
    // taken yet is queued again as an update of what that upload stored,
    // paused as after any attempt that stored content while newer waited.
    bool put(uint64_t key, const UploadOrder& order, const std::string& label);
    // A writer has key's file open: it does not start until it is put again
    // or let go (the writer changed nothing).
    void hold(uint64_t key);
    // True when data of length bytes written in sequence may be streamed now.
    bool mayStream(int64_t length) const;
    // Streams key, not queued yet, whose writer has written length bytes of its
    // data (at journal().dataPath(key)) and holds it open: an attempt starts
    // at once with order. False when it cannot (see mayStream); key is then
    // queued by its put as any.
    bool stream(uint64_t key, const UploadOrder& order, const std::string& label, int64_t length);
    // The writer changed key's data from offset from on; it now holds length
    // bytes. A stream of key goes on with a change at or past what the writer
    // had written, and is given up for one below.
    void changed(uint64_t key, int64_t from, int64_t length);
    void letGo(uint64_t key);
    // Withdraws key. True when an attempt was running: its end comes with
    // cancelled. An attempt not sent yet when the cancel comes sends nothing.
    // A new file whose create may have been sent (running, tried before, left
    // by an earlier mount, or made by an attempt whose end was not taken) is
    // deleted from the drive: the entry stays as a withdrawal, journaled first,
    // which the upload threads settle (DELETE; a drive that does not hold the
    // file has nothing to do) once no attempt runs, retried as uploads are,
    // also by the next mount. madeId, when given, receives that file's id (or
    // ""): a file the drive may show meanwhile.
    bool cancel(uint64_t key, std::string* madeId = nullptr);
    // A new file waiting under key is renamed or moved (its record follows);
    // an attempt already running sends the old name.
    void retitle(uint64_t key, const std::string& parentId, const std::string& title,
                 const std::string& label);
    // The file of key moved from version before to now by a change of this
    // volume's own: an entry that replaces before replaces now (an attempt
    // already running sends before).
    void rematch(uint64_t key, const std::string& before, const std::string& now);
    // The volume is about to change key's file on the drive itself (a rename),
    // which moves the version an upload replaces: no attempt of key starts until
    // resume(key). False when an attempt runs now, or one ended that the volume
    // has not taken yet (takeEnded): the drive would refuse the attempt's upload
    // after the change, so the change waits for that end, sent after
    // takeEnded by the volume, which then resumes key. An attempt that stores
    // content while newer content waits pauses key the same way: the next one
    // starts once the volume has taken that end (and made the changes that
    // waited for it). True for a key not queued.
    bool pause(uint64_t key);
    void resume(uint64_t key);
    // Starts key (0: every entry) as soon as a thread is free, and marks it as
    // waited for until its next attempt ends.
    void hurry(uint64_t key);
    // Whether key is still queued, and when it is, whether it is waited for
    // (hurry) with no attempt ended since; lastFailure is its last failure.
    bool queued(uint64_t key, bool* waitedFor = nullptr, CloudFailure* lastFailure = nullptr) const;
    // True when every entry hurried has ended an attempt since (or left).
    bool hurriedAllEnded() const;
    // True when id is the generated id of a new file an entry makes: waiting,
    // being sent, or ended with its end not yet taken. The drive may show
    // such a file (in its change feed) before the volume learns its id.
    bool makes(const std::string& id) const;
    size_t size() const;
    std::vector<UploadAttempt> takeEnded();
    std::vector<UploadState> states() const;
    // Unmount: starts every entry now and waits until the queue is empty or
    // seconds have passed, telling log about the progress every few seconds.
    // Returns the entries left.
    // takeEnds runs (without the queue's lock) whenever attempts have ended,
    // so that the volume takes them and resumes what waits for it.
    size_t drain(double seconds, const std::function<void(const std::string&)>& log,
                 const std::function<void()>& takeEnds);

  private:
    struct Entry {
        JournalRecord record;
        uint64_t generation = 0;     // bumped by each put; 0 for a stream not put yet
        uint64_t sentGeneration = 0; // of the attempt running or last run
        double dueAt = 0;
        bool held = false;
        bool running = false;
        bool cancelled = false;
        bool hurried = false;
        bool paused = false;     // no attempt starts (pause)
        bool resumed = false;    // from the journal at the start
        bool withdrawal = false; // record.withdrawn: the attempt deletes newId
        // Streamed: the attempt that sends the data as it is written is due or
        // running; streamed is the length written, givenUp set by a change
        // below it, final once the attempt sends the rest.
        bool stream = false;
        bool givenUp = false;
        bool final = false;
        int64_t streamed = 0;
        int64_t wantedUpTo = 0; // what the stream's attempt waits for
        int failuresInRow = 0;
        CloudFailure lastFailure = CloudFailure::None;
        std::string lastError;
        int64_t done = 0, total = 0;
    };
    struct Thread {
        // Made anew after a failed attempt, so that no connection a failure
        // left in doubt carries the next one.
        std::unique_ptr<HttpHandle> handle;
        cReplyText reply;
        std::thread thread;
        explicit Thread(const HttpSettings& settings)
            : handle(std::make_unique<HttpHandle>(settings)) {}
    };
    void run(Thread& t);
    // The entry to start now, or 0; the wait until the next one is due.
    uint64_t nextDue(double now, double& wait) const;
    void attempt(Thread& t, uint64_t key);
    void ended(uint64_t key, UploadEnd end, const UploadOrder& sent, bool dataGone = false);
    // The caller holds lock_: the last end of key not taken yet, when it
    // settled key or found its data gone; else null.
    UploadAttempt* untakenEnd(uint64_t key);
    // The caller holds lock_: the end of key's withdrawal attempt.
    void withdrawalEnded(uint64_t key, Entry& e, UploadEnd end);
    // The caller holds lock_: key becomes a withdrawal of the file made as id,
    // journaled; false when the journal refuses it.
    bool withdrawLocked(uint64_t key, JournalRecord record, const std::string& id);
    // A stream's attempt: waits until key's data holds upTo bytes, is final or
    // is given up (see ContentSource::Growth). Final takes the put's date into
    // order and flushes the data (fd, the attempt's) and record to the disk.
    ContentSource::Growth awaitStream(uint64_t key, int64_t upTo, UploadOrder& order, int fd);
    // The caller holds lock_: the streams running or due.
    int streamsLocked() const;

    UploadJournal journal_;
    UploadQueueSettings settings_;
    UploadWork work_;
    Clock clock_;
    std::function<void()> ready_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<uint64_t, Entry> entries_; // guarded by lock_
    std::vector<UploadAttempt> ended_;  // guarded by lock_
    uint64_t nextKey_ = 1;              // guarded by lock_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> draining_{false};
    std::function<bool()> cancelled_;
    std::vector<std::unique_ptr<Thread>> threads_;
};

// The order of content queued again while an upload of sent ran and ended
// with end (ok): next, as the volume put it, becomes an update of the version
// that upload stored (or of the copy it made beside the file), with what the
// drive holds there; keepConflicts as UploadQueueSettings's.
void FollowUpload(UploadOrder& next, const UploadOrder& sent, const UploadEnd& end,
                  bool keepConflicts);

// A failure's kind in words, for the log and the status.
const char* UploadFailureText(CloudFailure kind);

// The wait after failures failed attempts in a row: 1 s doubled for each
// failure after the first, at most longest.
double UploadBackoffSeconds(int failures, double longest);
