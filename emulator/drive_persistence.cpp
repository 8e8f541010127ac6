// The drive kept in a folder: a snapshot, the journal of the mutations since,
// and one file for each content, named after its entry and revision
// (blobs/ID.REVISION), so that a journal line cut short never leaves an entry
// pointing at content of another revision.
#include "drive_state.h"
#include "journal.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace emu {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {
// A file at revision 3 with id "1abc" is kept as "1abc.3". applyLocked raises revisions with new
// content, so the new bytes go to a new name and leave the old file whole until save drops it.
std::string blobName(const DriveFile& file) {
    return file.id + "." + std::to_string(file.revisions);
}

// Content and md5 are left out: the content has its own blob, and persistIn computes the md5 again
// from it. Members below that are written under a condition come back from fileFromRecord as the
// same empty, zero or false value when absent.
ojson fileRecord(const DriveFile& f) {
    ojson j = {{"id", f.id},
               {"title", f.title},
               {"mimeType", f.mimeType},
               {"description", f.description},
               {"parent", f.parent},
               {"trashed", f.trashed},
               {"explicitlyTrashed", f.explicitlyTrashed},
               {"starred", f.starred},
               {"createdDate", f.createdDate},
               {"modifiedDate", f.modifiedDate},
               {"version", f.version},
               {"revisions", f.revisions},
               {"overrides", f.overrides},
               {"order", f.order}};
    if (!f.exportFormats.empty()) j["exportFormats"] = f.exportFormats;
    if (f.exportBytes != 0) j["exportBytes"] = f.exportBytes;
    if (!f.driveId.empty()) j["driveId"] = f.driveId;
    if (f.driveRoot) j["driveRoot"] = true;
    // Role and sharedDirectly mean something only beside an owner, so the three are written
    // together or not at all.
    if (!f.owner.empty()) {
        j["owner"] = f.owner;
        j["role"] = f.role;
        j["sharedDirectly"] = f.sharedDirectly;
    }
    if (!f.properties.empty()) {
        ojson properties = ojson::array();
        for (const FileProperty& p : f.properties)
            properties.push_back(
                {{"key", p.key}, {"value", p.value}, {"visibility", p.visibility}});
        j["properties"] = properties;
    }
    return j;
}

// The entry without its content (see readContent).
DriveFile fileFromRecord(const ojson& f, const std::string& rootId) {
    // A missing member takes the default given here, so a record may leave members out.
    DriveFile file;
    file.id = f.value("id", "");
    file.title = f.value("title", "");
    file.mimeType = f.value("mimeType", "");
    file.description = f.value("description", "");
    // My Drive stands in only when the member is absent. An empty string is kept as it is, since
    // addShared stores one for an entry that lies in no folder.
    file.parent = f.value("parent", rootId);
    file.trashed = f.value("trashed", false);
    // A record that says trashed but not explicitlyTrashed counts as trashed by itself, so
    // restoring its parent leaves it in the trash.
    file.explicitlyTrashed = f.value("explicitlyTrashed", file.trashed);
    file.starred = f.value("starred", false);
    file.createdDate = f.value("createdDate", "");
    file.modifiedDate = f.value("modifiedDate", "");
    file.version = f.value("version", 1);
    file.revisions = f.value("revisions", 1);
    if (f.contains("overrides") && f["overrides"].is_object()) file.overrides = f["overrides"];
    file.order = f.value("order", 0);
    file.driveId = f.value("driveId", "");
    file.driveRoot = f.value("driveRoot", false);
    file.owner = f.value("owner", "");
    file.role = f.value("role", "");
    file.sharedDirectly = f.value("sharedDirectly", false);
    // The type of the default decides what value() returns: a plain 0 would read the number as an
    // int and cut a large one.
    file.exportBytes = f.value("exportBytes", int64_t{0});
    for (const auto& format : f.value("exportFormats", ojson::array()))
        if (format.is_string()) file.exportFormats.push_back(format.get<std::string>());
    for (const auto& p : f.value("properties", ojson::array()))
        if (p.is_object())
            file.properties.push_back(
                {p.value("key", ""), p.value("value", ""), p.value("visibility", "PRIVATE")});
    return file;
}

// The change's id is not written, because its place in the list gives it. A record has three
// members, or four when the change belongs to a shared drive.
ojson changeRecord(const FileChange& c) {
    ojson record = ojson::array({c.fileId, c.deleted, c.date});
    if (!c.driveId.empty()) record.push_back(c.driveId);
    return record;
}

// Adds the changes to the end of those already read, so snapshot and journal records must be read
// in the order they were written.
void appendChanges(const ojson& list, std::vector<FileChange>& changes) {
    for (const auto& c : list) {
        // An entry of another shape is passed over, before its members are read by type.
        if (!c.is_array() || c.size() < 3 || c.size() > 4 || !c[0].is_string() ||
            !c[1].is_boolean() || !c[2].is_string() || (c.size() == 4 && !c[3].is_string()))
            continue;
        // Numbered by position: with 5 changes read, the next one gets id 6. changesFrom finds
        // change i at index i - 1 and relies on this.
        changes.push_back({static_cast<int64_t>(changes.size()) + 1, c[0].get<std::string>(),
                           c[1].get<bool>(), c[2].get<std::string>(),
                           c.size() == 4 ? c[3].get<std::string>() : ""});
    }
}

// The ids generateIds handed out that a snapshot or record names, and whether
// each made an entry.
void readGenerated(const ojson& j, std::map<std::string, bool>& generated) {
    // Merges into generated, so a later record that says an id was used replaces the earlier
    // false.
    if (!j.contains("generated") || !j["generated"].is_object()) return;
    for (const auto& [id, used] : j["generated"].items())
        if (used.is_boolean()) generated[id] = used.get<bool>();
}

// The content of file as kept in blobs; a folder written before contents were
// named by revision keeps it under the bare id (legacy is set then).
std::string readContent(const std::string& blobs, const DriveFile& file, bool& legacy) {
    // When neither name can be opened the result is an empty string, which is what an entry
    // without a blob, such as a shared drive's root, comes back with.
    std::ifstream in(blobs + "/" + blobName(file), std::ios::binary);
    legacy = !in;
    if (legacy) in.open(blobs + "/" + file.id, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
} // namespace

DriveState::~DriveState() = default;

// Set by persistIn: true when the folder already held a snapshot or journal records.
bool DriveState::restored() const {
    std::lock_guard<std::mutex> guard(lock_);
    return restored_;
}

// The whole state but the contents, for compactLocked. Changes go out in list order, since their
// positions are their ids. The caller holds lock_.
ojson DriveState::snapshotLocked() const {
    ojson j;
    j["rootId"] = rootId_;
    j["counter"] = counter_;
    j["order"] = order_;
    j["files"] = ojson::array();
    for (const auto& [id, f] : files_) j["files"].push_back(fileRecord(f));
    j["changes"] = ojson::array();
    for (const FileChange& c : changes_) j["changes"].push_back(changeRecord(c));
    j["generated"] = ojson::object();
    for (const auto& [id, used] : generated_) j["generated"][id] = used;
    return j;
}

// Replaces the entries, changes and generated ids held so far. rootId_ is read before the files
// because it is the default parent of their records. Contents are not read here; persistIn adds
// them once the journal is applied too.
void DriveState::loadSnapshotLocked(const ojson& j) {
    files_.clear();
    rootId_ = j.value("rootId", rootId_);
    counter_ = j.value("counter", counter_);
    order_ = j.value("order", order_);
    for (const auto& f : j.value("files", ojson::array())) {
        DriveFile file = fileFromRecord(f, rootId_);
        files_[file.id] = std::move(file);
    }
    changes_.clear();
    appendChanges(j.value("changes", ojson::array()), changes_);
    generated_.clear();
    readGenerated(j, generated_);
}

// Replays one journal record over the state. Each file in it is a whole entry and replaces the one
// with its id; the counters are absolute values, while the changes are appended. Records must
// therefore be applied in order.
void DriveState::applyRecordLocked(const ojson& record) {
    counter_ = record.value("counter", counter_);
    order_ = record.value("order", order_);
    for (const auto& f : record.value("files", ojson::array())) {
        DriveFile file = fileFromRecord(f, rootId_);
        files_[file.id] = std::move(file);
    }
    for (const auto& id : record.value("gone", ojson::array()))
        if (id.is_string()) files_.erase(id.get<std::string>());
    appendChanges(record.value("changes", ojson::array()), changes_);
    readGenerated(record, generated_);
}

// Needs folder_ set, and the entry's revisions already raised for new content, as both make up the
// path.
void DriveState::writeBlobLocked(const DriveFile& file) {
    std::ofstream(folder_ + "/blobs/" + blobName(file), std::ios::binary) << file.content();
}

// Writes what changed since the last call as one journal record. The caller holds lock_ and calls
// this once its mutation is complete, so that a restart finds the mutation whole.
void DriveState::save() {
    // Without a folder there is nothing to write, but the marks are cleared so that they don't
    // pile up. Nothing is lost by it: persistIn marks the contents of the entries it finds when it
    // starts a new folder.
    if (!journal_) {
        touched_.clear();
        generatedTouched_.clear();
        dirty_.clear();
        changesSaved_ = changes_.size();
        return;
    }
    ojson record = {{"counter", counter_}, {"order", order_}};
    ojson files = ojson::array(), gone = ojson::array(), changes = ojson::array();
    // A touched id is looked up as it stands now: present, its whole record is written; absent, it
    // was erased and goes into gone.
    for (const std::string& id : touched_) {
        auto it = files_.find(id);
        if (it == files_.end()) {
            gone.push_back(id);
            continue;
        }
        const DriveFile& file = it->second;
        files.push_back(fileRecord(file));
        // Zero means that only metadata changed, so the blob on disk still fits the record.
        if (dirty_.erase(id) == 0) continue;
        // The blob goes out before the journal line that names its revision, so replaying that
        // line finds the content.
        writeBlobLocked(file);
        // At revision 3 the blob "ID.2" is out of use. A copy given new content reaches revision 2
        // before its first save; removing its unwritten "ID.1" does nothing.
        if (file.revisions > 1)
            staleBlobs_.push_back(id + "." + std::to_string(file.revisions - 1));
    }
    // With changesSaved_ at 10 and 12 changes held, indexes 10 and 11 are written, which are ids
    // 11 and 12.
    for (size_t i = changesSaved_; i < changes_.size(); ++i)
        changes.push_back(changeRecord(changes_[i]));
    if (!files.empty()) record["files"] = std::move(files);
    if (!gone.empty()) record["gone"] = std::move(gone);
    if (!generatedTouched_.empty()) {
        record["generated"] = ojson::object();
        for (const std::string& id : generatedTouched_) record["generated"][id] = generated_[id];
        generatedTouched_.clear();
    }
    record["changes"] = std::move(changes);
    journal_->append(record);
    touched_.clear();
    changesSaved_ = changes_.size();
    // Old content goes only once the line naming the new one is written.
    std::error_code ec;
    for (const std::string& name : staleBlobs_) fs::remove(folder_ + "/blobs/" + name, ec);
    staleBlobs_.clear();
    std::string error;
    // A full journal is folded into a new snapshot. A failure here is printed and not returned, as
    // the mutation is already made in memory.
    if (journal_->full() && !compactLocked(error))
        std::fprintf(stderr, "cirrusvol-emulator: %s\n", error.c_str());
}

// Writes a fresh snapshot and clears blobs no entry uses. The order matters: pending contents
// first, then the snapshot naming them, then the removal. The caller holds lock_.
bool DriveState::compactLocked(std::string& error) {
    for (const std::string& id : dirty_) {
        auto it = files_.find(id);
        if (it != files_.end()) writeBlobLocked(it->second);
    }
    dirty_.clear();
    // On failure the blobs stay, because the snapshot on disk may still name older ones.
    if (!journal_->compact(snapshotLocked(), error)) return false;
    // Whatever is not the current blob of an entry goes, including contents under a bare id, which
    // were just rewritten under their revision's name.
    std::set<std::string> kept;
    for (const auto& [id, file] : files_) kept.insert(blobName(file));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_ + "/blobs", ec))
        if (!kept.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
    return true;
}

// Binds the state to a folder: what the folder holds is loaded, or, when it holds nothing, the
// present entries are written to it. False with error when the folder can't be used.
bool DriveState::persistIn(const std::string& folder, std::string& error, size_t journalLimit) {
    std::lock_guard<std::mutex> guard(lock_);
    std::error_code ec;
    fs::create_directories(folder + "/blobs", ec);
    if (ec) {
        error = "cannot use state folder " + folder + ": " + ec.message();
        return false;
    }
    // Kept local until the folder proves usable, so a failure above the assignment leaves the
    // state in memory as it was, still without a journal.
    auto journal = std::make_unique<Journal>(journalLimit);
    Journal::Contents kept;
    if (!journal->open(folder + "/state.json", folder + "/state.journal", kept, error))
        return false;
    if (!kept.snapshot.is_null() && !kept.snapshot.contains("files")) {
        error = "state file " + folder + "/state.json holds no drive";
        return false;
    }
    folder_ = folder;
    journal_ = std::move(journal);
    restored_ = !kept.snapshot.is_null() || !kept.records.empty();
    touched_.clear();
    if (restored_) {
        if (!kept.snapshot.is_null()) loadSnapshotLocked(kept.snapshot);
        for (const ojson& record : kept.records) applyRecordLocked(record);
        // Marks left from before the load don't apply to contents that now come from the folder.
        dirty_.clear();
        for (auto& [id, file] : files_) {
            bool legacy = false;
            std::string content = readContent(folder + "/blobs", file, legacy);
            file.md5 = md5Hex(content);
            file.data = std::make_shared<const std::string>(std::move(content));
            // Marked so that compactLocked writes it under its revision's name before removing the
            // bare one.
            if (legacy) dirty_.insert(id);
        }
    } else {
        // A new folder has no blobs yet, so the contents of the entries present must be written.
        for (const auto& [id, file] : files_) dirty_.insert(id);
    }
    // The snapshot written next holds the changes up to here, so the journal starts after them.
    changesSaved_ = changes_.size();
    return compactLocked(error);
}

} // namespace emu
