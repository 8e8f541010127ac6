#pragma once
// The emulated drive: files, folders and native documents with their content,
// ids and dates, and the account record. Thread-safe: every operation takes the
// state's lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace emu {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kDocumentMime = "application/vnd.google-apps.document";
constexpr const char* kSpreadsheetMime = "application/vnd.google-apps.spreadsheet";
constexpr const char* kPresentationMime = "application/vnd.google-apps.presentation";
constexpr const char* kDrawingMime = "application/vnd.google-apps.drawing";
constexpr const char* kFormMime = "application/vnd.google-apps.form";

// A custom property of a file: PUBLIC ones are seen by every application,
// PRIVATE ones only by the one that set them (here: every client).
struct FileProperty {
    std::string key, value;
    std::string visibility = "PRIVATE";
    bool operator==(const FileProperty&) const = default;
};

// DriveFile::exportBytes of a document whose exports never end.
inline constexpr int64_t kEndlessExport = -1;

struct DriveFile {
    std::string id;
    std::string title;
    std::string mimeType;
    std::string description;
    // The parent's id: the root folder's id for top-level entries; "" for the
    // root folder itself and for an entry whose parent was taken away.
    std::string parent;
    bool trashed = false;           // in the trash, by itself or with a folder above it
    bool explicitlyTrashed = false; // put in the trash by itself
    bool starred = false;
    // Stored bytes (stored files), or the document's text; shared, never changed
    // in place, so that copies of the record stay cheap.
    std::shared_ptr<const std::string> data = std::make_shared<const std::string>();
    std::string md5; // of the data
    const std::string& content() const { return *data; }
    std::string createdDate, modifiedDate;
    int64_t version = 1;   // bumped by every change
    int64_t revisions = 1; // bumped by every content change: the head revision
    uint64_t order = 0;    // creation order: listings are in this order
    // Export formats of a native document when set; else those of its type.
    std::vector<std::string> exportFormats;
    // When above 0: the length of each of a native document's exports, the
    // rendering followed by generated filler (a large export for tests);
    // kEndlessExport: the filler never ends; 0: as rendered.
    int64_t exportBytes = 0;
    // In the order they were first set; one per key and visibility.
    std::vector<FileProperty> properties;
    // The shared drive the entry lies in: the drive's id, which is also its
    // root folder's id; "": My Drive, or another user's entry.
    std::string driveId;
    bool driveRoot = false; // the root folder of shared drive driveId
    // Another user's entry the account sees: its owner's address ("": the
    // account's own, or a shared drive's), the account's role on it ("reader"
    // or "writer"), and whether it was shared with the account by itself
    // (not only through a folder above it).
    std::string owner;
    std::string role;
    bool sharedDirectly = false;
    // Members staged by a test over the resource as rendered: each replaces the
    // member, a null removes it (see DriveState::stage).
    nlohmann::ordered_json overrides;

    bool isFolder() const { return mimeType == kFolderMime; }
    // The account may change its content and metadata, and trash or delete it.
    bool editable() const { return role != "reader"; }
    bool trashable() const { return owner.empty(); }
    bool isNative() const {
        return mimeType.rfind("application/vnd.google-apps.", 0) == 0 && !isFolder();
    }
};

// What a change of an entry sets: its metadata and, when content is given, its
// content. Members left empty stay as they are.
struct MetadataChange {
    std::optional<std::string> title, description, mimeType;
    std::optional<std::string> parent; // "root" stands for the root; "" takes the parent away
    std::optional<bool> trashed, starred;
    // The modification date to keep, as given; else now (unless keepDate).
    std::optional<std::string> modifiedDate;
    bool keepDate = false; // modifiedDateBehavior=noChange: the date stays as it is
    // Properties to set: each replaces the one of its key and visibility, or is
    // added; the others stay.
    std::optional<std::vector<FileProperty>> properties;
    // New content: a new head revision. Never changed in place once given.
    std::shared_ptr<const std::string> content;
    // What a document exports as, and the size of its exports (as a test sets
    // them; see DriveFile).
    std::optional<std::vector<std::string>> exportFormats;
    std::optional<int64_t> exportBytes;
    // A new entry's id, handed out by generateIds before; "": a fresh one.
    std::string id;
    // A change of an entry is made only when this holds for the entry as it
    // stands (under the state's lock: it must not call back into the state);
    // empty: always.
    std::function<bool(const DriveFile&)> precondition;
};

// Whether an id asked for a new entry may be used (see DriveState::checkNewId).
enum class NewIdCheck { Usable, InUse, NotGenerated };

// Why an entry cannot go into a folder (see DriveState::checkParent).
enum class ParentProblem { None, Missing, NotFolder, Cycle };

// The order of a listing: true when a comes before b. Entries it does not tell
// apart stay in creation order.
using FileOrder = std::function<bool(const DriveFile&, const DriveFile&)>;

// What the state looks like from outside, for tests and the admin endpoint.
struct FileSummary {
    std::string id, title, parent, mimeType;
    bool trashed = false;
    int64_t size = 0;
    std::string md5;
    int64_t revisions = 1;
    std::string modifiedDate;
    std::vector<FileProperty> properties;
    std::string driveId, owner;
};

// A shared drive the account can see.
struct SharedDrive {
    std::string id, name, createdDate;
};

// One entry of the change feed: the file as it stands is what the feed shows,
// or deleted when it is gone.
struct FileChange {
    int64_t id = 0; // from 1 up, in the order the changes happened
    std::string fileId;
    bool deleted = false;
    std::string date;
    std::string driveId; // the shared drive the file lay in; "": none
};

class Journal;

class DriveState {
  public:
    explicit DriveState(uint64_t idSeed = 1);
    ~DriveState();

    std::string rootId() const { return rootId_; }
    std::string userName = "Demo User";
    std::string userEmail = "demo.user@example.com";
    std::atomic<int64_t> quotaTotal{16106127360}; // 15 GiB

    // Adds a file or folder under parent (the root when empty); returns its id.
    std::string add(const std::string& title, const std::string& mimeType,
                    const std::string& parent, const std::string& content = "",
                    const std::string& date = "");
    // A new shared drive named name, its root folder empty; its id.
    std::string addSharedDrive(const std::string& name);
    // The shared drives in the order they were made; one by its id.
    std::vector<SharedDrive> sharedDrives() const;
    std::optional<SharedDrive> sharedDrive(const std::string& id) const;
    // An entry of owner's shared with the account in role ("reader" or
    // "writer"): by itself when parent is "", else inside parent, another
    // user's folder shared with the account. Its id.
    std::string addShared(const std::string& title, const std::string& mimeType,
                          const std::string& content, const std::string& owner,
                          const std::string& role, const std::string& parent = "");
    // The entry, or the root folder's record for the root's id.
    std::optional<DriveFile> get(const std::string& id) const;
    // id, with "root" taken for the root's id.
    std::string resolve(const std::string& id) const;
    // Listing: entries not trashed (or trashed, per the filter) in creation order.
    std::vector<DriveFile> list(const std::optional<std::string>& parent,
                                std::optional<bool> trashed) const;
    // The entries that match, in order (creation order when none is given), from
    // offset on, at most count of them; total receives the number of all that
    // match. Copies only the page. match and order run under the state's lock:
    // they must not call back into the state.
    std::vector<DriveFile> page(const std::function<bool(const DriveFile&)>& match, size_t offset,
                                size_t count, size_t& total, const FileOrder& order = {}) const;
    // A new entry from change: "Untitled", application/octet-stream, the root
    // and no content unless change names others; its modifiedDate, when given,
    // is kept. Returns its id; "" (and nothing made) when change.id is not
    // usable (see checkNewId).
    std::string insert(const MetadataChange& change);
    // count ids for new entries, never handed out before; each makes one entry.
    std::vector<std::string> generateIds(size_t count);
    // Usable when id was handed out by generateIds and has made no entry yet;
    // InUse when an entry has it (or had it), NotGenerated otherwise.
    NewIdCheck checkNewId(const std::string& id) const;
    // Changes; each bumps version and sets modifiedDate (to now unless the change
    // names one); content bumps the revision count. False when the id is unknown
    // (the root folder cannot be changed) or the change's precondition fails. Trashing an entry
    // trashes what lies below it; restoring it restores what was not trashed by itself.
    bool apply(const std::string& id, const MetadataChange& change);
    bool update(const std::string& id, const std::optional<std::string>& title,
                const std::optional<std::string>& parent, std::optional<bool> trashed);
    // None when id (an entry, or "" for a new one) may go into parent.
    ParentProblem checkParent(const std::string& id, const std::string& parent) const;
    // A copy of a stored file or document with change applied ("Copy of" its
    // title unless the change names one; its parent unless the change names
    // one); nothing when the id is unknown, or change.id is not usable.
    std::optional<std::string> copy(const std::string& id, const MetadataChange& change);
    // Sets modifiedDate to now.
    bool touch(const std::string& id);
    // Deletes the entry and everything below it for good. False when the id is
    // unknown or precondition (given) fails for the entry.
    bool remove(const std::string& id,
                const std::function<bool(const DriveFile&)>& precondition = {});
    // Deletes every trashed entry, and everything below each, for good.
    void emptyTrash();
    bool setContent(const std::string& id, std::string content);
    bool setDescription(const std::string& id, std::string description);
    // Limits a native document's export formats (tests).
    bool setExportFormats(const std::string& id, std::vector<std::string> formats);
    // Makes every export of a native document bytes long (0: as rendered,
    // kEndlessExport: endless); a change of the document, with a new date.
    // False for another kind of file or a length below kEndlessExport.
    bool setExportBytes(const std::string& id, int64_t bytes);
    // Sets resource members as a test stages them: title, mimeType, description,
    // createdDate, modifiedDate, parents (the first id) and labels.trashed and
    // .starred change the file; any other member is kept as an override of the
    // rendered resource (null: the member is left out). False with error when
    // the id is unknown or a member has the wrong type.
    bool stage(const std::string& id, const nlohmann::ordered_json& members, std::string& error);
    bool exists(const std::string& id) const;
    int64_t bytesUsed() const;
    // True when storing bytes more (in place of the content of replacing, when
    // given) stays within quotaTotal.
    bool fitsQuota(int64_t bytes, const std::string& replacing = "") const;
    std::vector<FileSummary> summary() const;

    // The change feed. Every mutation above records one change per file it
    // touches; a mutation added later calls recordChangeLocked the same way.
    int64_t largestChangeId() const;
    // Up to count changes with ids from first on, in order.
    std::vector<FileChange> changesFrom(int64_t first, size_t count) const;

    // Keeps the state in folder from now on, loading what is there first:
    // state.json (a snapshot), state.journal (one line for each mutation since)
    // and blobs/ (one file for each content). The journal is folded into a new
    // snapshot now and whenever it outgrows both journalLimit bytes and the
    // snapshot. False with error when the folder cannot be used or what it
    // holds cannot be read (a cut last line of the journal is dropped).
    bool persistIn(const std::string& folder, std::string& error,
                   size_t journalLimit = size_t(4) << 20);
    // True when persistIn found a kept state (even an empty drive).
    bool restored() const;

    static std::string nowDate();
    // An RFC 3339 date (see parseRfc3339) as the service answers it: UTC with
    // milliseconds (2016-08-03T04:54:52.765Z); nothing when text is no date.
    static std::optional<std::string> normalDate(const std::string& text);

  private:
    std::string newId();
    // The caller holds lock_: the new entry's id as change asks for it (and
    // then used up), or a fresh one; "" when the one asked for is not usable.
    std::string takeIdLocked(const MetadataChange& change);
    NewIdCheck checkNewIdLocked(const std::string& id) const;
    // Every mutation ends with it, holding lock_: journals the entries whose
    // changes were recorded since the last call (what they are now, or that
    // they are gone), their new content and the changes of the feed.
    void save();
    // The caller holds lock_ in the ones below.
    nlohmann::ordered_json snapshotLocked() const;
    void loadSnapshotLocked(const nlohmann::ordered_json& snapshot);
    void applyRecordLocked(const nlohmann::ordered_json& record);
    // Writes the content of the dirty entries, the snapshot, empties the
    // journal and removes the content files no entry refers to.
    bool compactLocked(std::string& error);
    void writeBlobLocked(const DriveFile& file);
    std::vector<std::string> subtree(const std::string& id) const; // id and all below it
    void setTrashed(DriveFile& file, bool trashed);
    void erase(const std::vector<std::string>& ids); // records each as deleted
    // Applies change to file, bumps version and date and records the change.
    void applyLocked(DriveFile& file, const MetadataChange& change);
    // Takes in a new entry, last in the order, records its change and saves;
    // its id. The caller marks content to be written (dirty_).
    std::string storeNewLocked(DriveFile file);
    // Appends one change of id to the feed; driveId is the shared drive of an
    // entry already gone.
    void recordChangeLocked(const std::string& id, bool deleted = false,
                            const std::string& driveId = "");
    // The shared drive an entry under parent lies in.
    std::string driveOfLocked(const std::string& parent) const;

    mutable std::mutex lock_;
    std::map<std::string, DriveFile> files_;
    std::string rootId_;
    std::string rootCreated_;
    uint64_t idSeed_;
    uint64_t counter_ = 0;
    uint64_t order_ = 0;
    std::vector<FileChange> changes_;
    // Ids handed out by generateIds -> whether one made an entry.
    std::map<std::string, bool> generated_;
    std::set<std::string> generatedTouched_; // generated_ entries changed since the last save()
    // Persistence (see persistIn): nothing when folder_ is empty.
    std::string folder_;
    std::unique_ptr<Journal> journal_;
    bool restored_ = false;
    std::set<std::string> dirty_;         // ids whose content the folder lacks
    std::set<std::string> touched_;       // ids changed since the last save()
    size_t changesSaved_ = 0;             // changes_ journaled so far
    std::vector<std::string> staleBlobs_; // content files to remove once journaled
};

// The built-in sample drive.
void seedDemo(DriveState& state);
// Imports a local folder's tree into the drive's root. False with error when it
// cannot be read.
bool importFolder(DriveState& state, const std::string& folder, std::string& error);

// Lower-case hex MD5 of data.
std::string md5Hex(const std::string& data);

} // namespace emu
