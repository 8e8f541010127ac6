#pragma once
// The back-end object: the abstract base of every cloud service, holding the
// cached nodes, the sign-in tokens, the HTTP handle, the reply buffer, the quota
// and the code pages. Exactly one exists while the volume is mounted; the task
// process creates, uses and destroys it, one call at a time.
#include "backend/beside_requests.h"
#include "backend/buffer.h"
#include "backend/change_feed.h"
#include "backend/change_reading.h"
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"
#include "backend/reply_text.h"
#include "base/carray.h"
#include "base/cstring.h"
#include "platform/exec_tasks.h"
#include "support/export_formats.h"
#include "volume/cloud_node.h"
#include "volume/reading_programs.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct cCodePage;

// How logLeftOut says an entry was left out: of a folder's listing, or by a
// change that the volume takes as the entry gone.
inline constexpr const char* kListingLeftOut = "an entry of a listing is left out";
inline constexpr const char* kChangeLeftOut = "a change is left out and its entry no longer shown";
inline constexpr size_t kLeftOutRemembered = 4096;
class ReadAhead;
struct BackgroundDownload;
struct BackgroundExport;
class ContentCache;
class UploadQueue;
class SpoolFile;

// A conflict: this volume's content of a file was refused as changed
// elsewhere since, and stored beside it.
struct ConflictNote {
    std::string path;        // the file's path in the volume ("/" separated)
    std::string fileId;      // the file, which keeps the other edit
    std::string besideTitle; // the copy of this volume's content, in the same folder
    std::string besideId;
    std::string when; // ISO 8601, UTC
};

// What updateEntry changes; the new values are the node's own.
enum EntryUpdate : uint32_t {
    kUpdateTitle = 1,   // the title, to driveTitle
    kUpdateParent = 2,  // the folder, to parentId
    kUpdateTrash = 4,   // moves the entry to the trash (alone)
    kUpdateRestore = 8, // takes the entry out of the trash (with the title and folder)
    // With kUpdateParent: the entry had no folder the account sees (another
    // user shared it): it is added to parentId rather than moved there.
    kUpdateAddParent = 16,
};

enum class ListingState { None, Running, Done, Failed };

class cCloudHandler {
  public:
    cCloudHandler();
    cCloudHandler(const cCloudHandler&) = delete;
    cCloudHandler& operator=(const cCloudHandler&) = delete;

    // Virtual operations, in slot order. Cloud operations return true on success
    // and never set a DOS error code; on failure they leave its kind in failure.
    virtual ~cCloudHandler();
    virtual void init();
    // Runs the control file that name (beginning with "@") selects, if any.
    virtual void specialFile(const cString& name);
    virtual void auth(bool refresh) = 0;
    virtual bool isAuthorised();
    virtual bool listFolder(const cString& folderId) = 0;
    // Listing beside the task process: beginListing starts fetching folderId's
    // listing on a worker and calls ready() (from any thread) when takeListing
    // can apply it; false when this back-end lists only through listFolder (the
    // base class). takeListing: None when no listing of the folder was begun,
    // Running while it runs, Done once its entries are in the pool as listFolder
    // would have put them, Failed with failure set. Done and Failed are told once.
    virtual bool beginListing(const cString& folderId, std::function<void()> ready);
    virtual ListingState takeListing(const cString& folderId);
    // Fetches bytes offset to offset + length - 1 into destination: all of them,
    // or fewer only where the content ends before (received, when given, gets the
    // count). Any other reply fails; destination then holds no promise.
    virtual bool downloadRange(const cString& url, int64_t offset, int32_t length,
                               uint8_t* destination, int32_t* received = nullptr) = 0;
    // Fetches node's export at url into sink, appended as it arrives; at most
    // the export bound (export_max_size) is taken: a longer one fails with
    // TooLarge. On failure what sink took past its length at the call is no
    // promise of anything.
    virtual bool downloadExport(const cString& url, CloudNode* node, ContentSink& sink) = 0;
    virtual bool createFolder(CloudNode* node) = 0;
    virtual bool createEntry(CloudNode* node) = 0;
    virtual bool upload(CloudNode* node, cBuffer* buffer) = 0;
    // Sends the changes (EntryUpdate bits) of node: its title (driveTitle), its
    // folder (parentId), or its move to the trash.
    virtual bool updateEntry(CloudNode* node, uint32_t changes) = 0;
    // Deletes node's object on the drive for good (what lies below a folder
    // with it). The base class deletes nothing (false).
    virtual bool deleteEntry(CloudNode* node);
    virtual bool about() = 0;
    // After the sign-in and the account record: makes rootNode the folder the
    // volume shows as its root, and adds the volume's own folders when it is
    // My Drive's (volume/own_folders.h). False, with the reason shown, when
    // the folder asked for cannot be found. The base class keeps My Drive's
    // root alone.
    virtual bool openRoot();
    // A read-ahead of node's stored content whose transfer thread calls ready()
    // when a waiting read can go on; null when this back-end reads by
    // downloadRange alone (the default).
    virtual std::unique_ptr<ReadAhead> openReadAhead(const CloudNode* node,
                                                     std::function<void()> ready);
    // Downloads beside the task process (backend/background_download.h):
    // posts job (its url and size set; its bearer is set here) to a download
    // worker, which calls ready() from its thread once the job finished; false
    // when this back-end downloads on the task process only (the base class),
    // is not signed in, or may not send the token to the job's url (the task
    // process's path then fails the read as it would).
    virtual bool beginDownload(std::shared_ptr<BackgroundDownload> job,
                               std::function<void()> ready);
    // Exports beside the task process (backend/background_export.h): posts
    // job (its url and spool file set; its bearer and bound are set here) to a
    // download worker, which calls ready() from its thread once the job
    // finished; false when this back-end exports on the task process only
    // (the base class: downloadExport), is not signed in, or may not send the
    // token to the job's url (downloadExport then fails the read as it would).
    virtual bool beginExport(std::shared_ptr<BackgroundExport> job, std::function<void()> ready);
    // The account's quota read beside the task process: beginQuotaRead starts
    // a read on a worker (true also while one begun is not yet taken) and
    // calls ready() from any thread when takeQuotaRead can apply it; false when
    // this back-end reads it only through about() (the base class) or is not
    // signed in. takeQuotaRead: None when none was begun, Running while it
    // runs, Done once quotaTotal and quotaUsed (and the root's date) are the
    // drive's, Failed with failure set. Done and Failed are told once.
    virtual bool beginQuotaRead(std::function<void()> ready);
    virtual ListingState takeQuotaRead();
    // The change feed: the token from which it starts now, and the page of
    // changes from token on. The base class has no feed (false).
    virtual bool changesStartToken(std::string& token);
    virtual bool changesPage(const std::string& token, ChangePage& page);
    // Starts a read of the change feed from token on, page after page (see
    // ReadChangePages); false while an earlier read is not yet taken. A back-end
    // that reads beside the task process calls ready() from its own thread once
    // the result can be taken. The base class reads through changesPage on the
    // caller's thread: its result can be taken as soon as this returns, and
    // ready is not called.
    virtual bool beginChangeRead(const std::string& token, std::function<void()> ready);
    // The result of the read begun last, once it has finished (then the next
    // read may begin); nothing while it runs or when none was begun.
    virtual std::optional<ChangeRead> takeChangeRead();
    // Reads the file resource of id as the drive holds it now: 1 read, 0 the
    // drive has no such file, -1 the lookup failed. The base class cannot ask (-1).
    virtual int fetchItem(const cString& id, DriveItem& item);
    // Sends content as the node's whole content: a node without an id becomes a
    // new file (its title in its parentId's folder), else the file's content is
    // replaced under its id (a new revision). modifiedDate, when not empty, is
    // the modification date to keep where the upload can carry it. On success the
    // node holds the reply's id, size, date and link. On failure, failure says
    // why; a new file may have an id (an entry made before its content failed).
    virtual bool uploadContent(CloudNode* node, const ContentSource& content,
                               const cString& modifiedDate);
    // Sets the node's modification date (ISO 8601, UTC) on the drive; the node
    // then holds the date the reply gives.
    virtual bool setModifiedDate(CloudNode* node, const cString& modifiedDate);
    // Starts the write-back queue (uploads) when the configuration asks for
    // it; the base class has none. Called once, after the sign-in.
    virtual void startUploads();
    // After an upload was refused its sign-in: the access token is renewed for
    // the upload threads. The base class does nothing.
    virtual void renewUploadSignIn();
    // Keeps the owner's execute bit of node's file on the drive, leaving its
    // date as it is; the node then holds it. The base class keeps none (false).
    virtual bool setExecutable(CloudNode* node, bool executable);
    // Whether the drive's servers are offline as the request path last saw
    // them, since when (wall-clock seconds) and why; false when this back-end
    // does not tell (the base class). Any thread; sends nothing.
    virtual bool serverReach(bool& offline, double& since, std::string& why) const;
    // What keeps the mount from signing in, as the user is told it ("" while
    // signed in, and in the base class). Task process only; sends nothing.
    virtual std::string signInTrouble() const;
    // Makes copy, a node not yet on the drive, the drive's own copy of source's
    // stored content (no byte passes through this machine): under copy's title
    // in its parentId's folder, with its execute bit, created with a generated
    // id so that a repeat after a lost answer makes no second file. On success
    // copy holds the reply (id, size, date, link, checksum). On failure,
    // failure says why and copy has no id. The base class copies nothing.
    virtual bool copyFile(const CloudNode* source, CloudNode* copy);

    // Character sets (support/character_set.cpp). selectCodePage also takes
    // kUtf8CharacterSet, which needs no table (see utf8Names).
    void loadCodePage(const char* name);
    bool selectCodePage(const char* name);
    void localToUtf8(const cString& source, cString& destination);
    void utf8ToLocalName(const cString& source, cString& destination);
    // The drive title for a local name given in place of the name that title
    // shows: the characters the name keeps from the old one (its unchanged
    // start and end, and what a cut hid) keep their Unicode from the old title,
    // only the changed part is converted. The old title unchanged when the name
    // is; localToUtf8 of the name for UTF-8 names or without an old title.
    void renamedTitle(const cString& oldTitle, const cString& newName, cString& title);
    // What lookups compare for a local name: A-Z folded, or the name itself when
    // names are UTF-8.
    void nameKey(const cString& name, cString& key) const;
    // The longest local name in bytes: 255 for UTF-8 names, else 100.
    uint32_t longestName() const;
    // Shows text literally with the single button "Ok"; title "Error" when null.
    LONG showMessage(const char* text, const char* title = nullptr);
    // Writes one line to the back-end's log: logSink when set, else the
    // program's log as a warning. For what the user is not asked about: a
    // listing entry left out, a link refused, a lost answer looked up.
    void logLine(const std::string& line);
    // Logs each entry left out of view (ListingFetch::leftOut, ChangeRead::
    // leftOut: "entry ID (TITLE): why") once for the session, after how: one
    // of the two texts below. The same entry left out for the same reason by
    // later listings or changes is not named again.
    void logLeftOut(const char* how, const std::vector<std::string>& whys);
    // Logs line unless a line was logged under key before in this session.
    void logOnce(const std::string& key, const std::string& line);

    // The node pool (volume/node_tree.cpp keeps the index beside it).
    // Appends node to the pool, taking ownership.
    bool appendNode(CloudNode* node);
    // Updates the index after the node's id, parentId or lowerTitle changed; a
    // departed node leaves the index.
    void reindexNode(CloudNode* node);
    // Removes node from the pool and the index; the caller destroys it.
    bool detachNode(CloudNode* node);
    // True for the root and for nodes in the pool.
    bool isLiveNode(const CloudNode* node) const;

    CloudNode rootNode;
    // The drive's trash as a folder of the root (volume/trash_folder.h); found
    // by its name only while trashReachable.
    CloudNode trashNode;
    bool trashReachable = false;
    cString versionString;
    cString volumeName;
    cString accessTokenPath;
    cString refreshTokenPath;
    cString clientCodePath;
    cString codePageDir;
    bool authorised = false;
    int32_t expiresIn = 0;
    int64_t expiry = 0;
    char* accessToken = nullptr; // malloc'ed by the whole-file reader
    char* refreshToken = nullptr;
    char* clientCode = nullptr;
    // The one HTTP handle every request runs on (http_layer.cpp).
    HttpHandle http;
    // What was read of stored files, kept in the cache folder
    // (support/content_cache.h); none when the mount runs without. Declared
    // before the records that hold its entries, so it outlives them.
    std::unique_ptr<ContentCache> contentCache;
    cArray<CloudNode*> nodes;
    // The write-back queue (backend/upload_queue.h); none when the mount runs
    // without (write_back=0): a close then waits for its upload. The nodes whose
    // content waits in it, by key, and the queued data no node holds (left by
    // an earlier mount), owned here (volume/write_back.h).
    std::unique_ptr<UploadQueue> uploads;
    std::map<uint64_t, CloudNode*> queuedNodes;
    std::map<uint64_t, std::unique_ptr<SpoolFile>> orphanUploads;
    // Stored files renamed here within the last write_back_delay, oldest
    // first (volume/file_replace.h); an entry may name a node gone since
    // (isLiveNode tells). Task process only.
    std::vector<CloudNode*> movedAway;
    // Ids of new files withdrawn here while their create ran: the change feed
    // never shows them (the queue deletes what the create made). Task process.
    std::unordered_set<std::string> withdrawnIds;
    // Queued content that left the queue without reaching the drive (its data
    // file gone from the cache folder and no copy of it held here), counted
    // until the next flush of the whole volume answers it as failed, once.
    int lostUploads = 0;
    // Seconds an unmount waits for the queue (unmount_wait).
    double unmountWait = 60;
    // conflicts=keep: every change names the version this volume last saw
    // (If-Match), and content the drive refuses as changed since is stored
    // beside its file (volume/conflicts.h). false (conflicts=overwrite): the
    // last writer wins.
    bool keepConflicts = true;
    // The copy that the last uploadContent stored beside its file, which the
    // drive refused as changed since (no id when the upload went to the file).
    DriveItem storedBeside;
    // This mount's conflicts, oldest first, as `cirrusvol status` lists them.
    std::vector<ConflictNote> conflicts;
    // With write-back on, a file made by this mount and removed within this
    // many seconds of its last writer's close (write_back_delay) goes for
    // good, not to the trash (volume/directory_changes.h).
    double scratchSeconds = 2;
    // Seconds on a monotonic clock, read by the task process; tests set it.
    std::function<double()> clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Has the task process poll soon (applying what ended beside it). Set by
    // the task process before the first command; any thread.
    std::function<void()> wakePoll;
    // A flush of the whole volume waits for the queue (parked).
    bool syncingAll = false;
    cString accountEmail;
    int64_t quotaTotal = 0;
    int64_t quotaUsed = 0;
    // The drive changed since the quota was last read, or refused a change as
    // full (volume/volume_quota.h).
    bool quotaStale = false;
    int32_t blockSize = 1024;
    int32_t codePageIndex = -1;
    cArray<cCodePage*> codePages;
    cString nameSubstitutions;
    // The keys of what logOnce logged (entries left out of view by their
    // text); at most kLeftOutRemembered, then logged afresh.
    std::unordered_set<std::string> loggedOnce;
    // The local character set is UTF-8 (selected by the Linux front end): a local
    // name is the drive's title exactly (look-alikes only for what a name cannot
    // hold), matched case-sensitively, and a path has no volume part, so ':' is
    // an ordinary character. Otherwise names are 8-bit in the active table,
    // matched by folding A-Z, and "NAME:" starts a path at the root.
    bool utf8Names = false;
    // Documents are named with the extension of their kind's export format and
    // read in it without asking; otherwise the requester asks at the first read.
    bool documentExtensions = false;
    ExportFormats exportFormats;
    int32_t lockCount = 0;
    // What every lock record of the volume names: the handler process's port
    // (fl_Task) and the volume's DOS list entry (fl_Volume). Set by the task
    // process before the first command.
    MsgPort* volumePort = nullptr;
    BPTR volumeEntry = 0;
    // Set by the task process before the first command: has the handler
    // process send again the command that parked under key. Any thread.
    std::function<void(uintptr_t key)> wakeHandler;
    // The reply text of the last request (NUL-terminated): empty when that
    // request's reply went elsewhere or brought no body. Starts at 65536 bytes
    // and grows up to its bound.
    cReplyText reply;
    std::function<void(const std::string&)> logSink;
    // Where the next poll of the change feed starts; empty until the feed named
    // one (volume/remote_changes.h).
    std::string changeToken;
    // The ids of objects this volume renamed, moved, trashed, restored, deleted
    // or changed the mode of since the last read of the change feed began: that
    // read may show them as they stood before, so their changes in it are left
    // to the next read (volume/remote_changes.h). Cleared as each read begins.
    std::unordered_set<std::string> changedDuringRead;
    // The last attempt to read the change feed failed (its failure is logged
    // once until a read succeeds).
    bool changeFeedFailing = false;
    // The departed nodes (CloudNode::departed), still in the pool for their
    // holders; each is destroyed once nothing holds it.
    std::vector<CloudNode*> departed;
    // The task that sent the command being served (null between commands); set
    // by the task process. Reading requests end early when it is asked to break.
    Task* caller = nullptr;
    // Set by a volume operation that must wait for network work (a listing
    // beside the task process): the key under which the work wakes the handler.
    // The task process then parks the command instead of replying (and clears
    // this before every command). Once set, no further listing is taken in the
    // same run (ensureListed): the run's answer is dropped, so it must change
    // nothing after this.
    uintptr_t waitKey = 0;
    // Set with waitKey (or with a read's own park): what the command waits
    // for, in words (TaskCommand::waitsFor); cleared with it.
    std::string waitsFor;
    // The requests of the change command being served, sent beside the task
    // process by a back-end that can (backend/beside_requests.h); the task
    // process begins and ends each command's run. Task process only.
    BesideRequests beside;
    // Folders whose listing failed during the command being served: asked
    // again by that command, they fail at once rather than start another
    // listing (cleared before every command).
    std::vector<const CloudNode*> listingsFailedNow;
    // True when caller has been asked to break (SIGBREAKF_CTRL_C): it no longer
    // waits for the answer of what it asked.
    bool callerGaveUp() const;
    // Why the last cloud operation failed (None after a success). Set by every
    // cloud operation; the volume operation that called it reads it at once.
    CloudFailure failure = CloudFailure::None;

    // The lock and open-file records alive, by address: an address that comes
    // back in a packet is followed only when it is found here. A lock maps to
    // the open file that holds it (none: DOS holds it). Kept by
    // volume/lock_rules.cpp and volume/file_handles.cpp.
    std::unordered_map<const FileLock*, const cBuffer*> liveLocks;
    std::unordered_set<const cBuffer*> liveHandles;
    // Lock and open-file records given back lately, kept (emptied) a while so
    // that their addresses are not handed out again at once: a stale address
    // that comes back is then still told from a newer lock or open file.
    std::deque<std::unique_ptr<FileLock, DosRecordDeleter>> retiredLocks;
    std::deque<std::unique_ptr<cBuffer>> retiredHandles;
    // Read-aheads of handles that went, told to stop and not yet ended (a
    // transfer that stalls ends within about a second): the task process
    // waits for none of them; they go once ended, or with the handler.
    std::vector<std::unique_ptr<ReadAhead>> endingReadAheads;
    // Content cache entries of readers that closed, with the whole content a
    // small file's download brought (none otherwise): stored and released
    // once the close's reply is on its way (settleClosedReaders,
    // volume/lock_rules.h), so that no reply waits for the cache's disk.
    // Declared after contentCache, so that it goes first.
    struct ClosedReader {
        CacheHold entry;
        std::shared_ptr<BackgroundDownload> whole;
    };
    std::deque<ClosedReader> closedReaders;
    // The programs whose opens of small stored files start their downloads
    // (volume/reading_programs.h).
    ReadingPrograms readingPrograms;

    // Examine cursors handed out, by FileInfoBlock or ExamineData: a cursor is
    // followed only when this examine prepared it and its node is still alive.
    std::unordered_map<const void*, CloudNode*> cursors;
    // The blocks whose cursor names a folder examined before it was listed:
    // its first entry comes next, once listed (volume/examine_data.h).
    std::unordered_set<const void*> cursorsAtStart;

    // The folder where the spool files of files being written are made (and
    // where those of failed uploads stay); set by init.
    std::string cacheFolder;

  private:
    std::optional<ChangeRead> changeRead_; // the base class's finished read
    using SeqMap = std::map<uint64_t, CloudNode*>;
    friend CloudNode* firstChild(cCloudHandler&, CloudNode*);
    friend CloudNode* nextSibling(cCloudHandler&, CloudNode*);
    friend CloudNode* parentOf(cCloudHandler&, CloudNode*);
    friend CloudNode* findChild(cCloudHandler&, const cString&, const cString&);
    friend CloudNode* nodeWithId(cCloudHandler&, const cString&);
    void unindex(CloudNode* node);

    uint64_t nextSeq_ = 1;
    std::unordered_set<const CloudNode*> live_;
    std::unordered_map<std::string, SeqMap> byParent_;
    std::unordered_map<std::string, SeqMap> byId_;
    std::unordered_map<std::string, SeqMap> byName_; // parentId + '\0' + lowerTitle
};
