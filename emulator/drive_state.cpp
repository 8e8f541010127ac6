/*
 * Keeps a drive in memory as a map of entries by id, with a numbered list of changes beside it.
 * Public methods take lock_ and hand over to helpers that expect it held; lock_ is not recursive,
 * so a helper must not call back into a public method. A mutation edits the entry, records a
 * change, which also marks the id as touched, marks new content as dirty, and ends in save, which
 * writes the marked parts when a folder is bound. My Drive's root is not in the map: get makes it
 * up, and other methods compare with rootId_. The free functions at the end fill a drive from a
 * local folder or with demo entries.
 */
#include "drive_state.h"

#include "files_query.h"
#include "journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sstream>

namespace emu {
namespace fs = std::filesystem;

namespace {
// A property is identified by key and visibility together: setting "a" as PRIVATE replaces a
// PRIVATE "a" and leaves an "a" of another visibility alone. Properties not named in set stay, so
// this can add or change but not remove.
void mergeProperties(std::vector<FileProperty>& into, const std::vector<FileProperty>& set) {
    for (const FileProperty& p : set) {
        auto same = std::find_if(into.begin(), into.end(), [&](const FileProperty& q) {
            return q.key == p.key && q.visibility == p.visibility;
        });
        if (same != into.end())
            same->value = p.value;
        else
            into.push_back(p);
    }
}

// One step of the SplitMix64 generator: moves x on and returns a mixed value. The same start gives
// the same sequence, which newId and seedDemo build on.
uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
} // namespace

// Gives 32 lowercase hex digits, two for each of the 16 digest bytes. Empty data has a digest too,
// so an empty file gets a regular md5.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    // Two digits and the terminating zero.
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

namespace {
// UTC with three digits of milliseconds: 0 seconds and 5 millis give "1970-01-01T00:00:00.005Z".
// The caller passes millis from 0 to 999. tm counts years from 1900 and months from 0, hence the
// additions.
std::string formatDate(std::time_t seconds, int millis) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}
} // namespace

std::string DriveState::nowDate() {
    auto now = std::chrono::system_clock::now();
    // The count is split below: 1470200092765 becomes 1470200092 seconds and 765 milliseconds.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return formatDate(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

// Brings a date in RFC 3339 to the one form formatDate writes, in UTC; nothing when the text can't
// be parsed.
std::optional<std::string> DriveState::normalDate(const std::string& text) {
    std::optional<int64_t> millis = parseRfc3339(text);
    if (!millis) return std::nullopt;
    int64_t seconds = *millis / 1000, rest = *millis % 1000;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1500 ms gives -1
    // and -500, corrected to -2 seconds and 500 ms.
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return formatDate(static_cast<std::time_t>(seconds), static_cast<int>(rest));
}

// The root's id is 18 characters, nine of them cut from a generated id, so it follows from the
// seed as well. Making it uses up one step of counter_. A snapshot loaded later replaces rootId_.
DriveState::DriveState(uint64_t idSeed) : idSeed_(idSeed) {
    rootId_ = "0AB" + newId().substr(3, 9) + "Uk9PVA";
    rootCreated_ = nowDate();
}

// Only the alias is translated; another id comes back as given, whether or not it exists.
std::string DriveState::resolve(const std::string& id) const {
    return id == "root" ? rootId_ : id;
}

// "1" and 32 characters drawn from a sequence that starts at the seed and the raised counter. The
// same seed and the same order of calls give the same ids, which lets tests expect them. counter_
// is saved with the state so that a restarted drive goes on with new ids. Outside the constructor
// the caller holds lock_.
std::string DriveState::newId() {
    static const char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    // Seed 1 with the counter at 1 starts from 1000004. Neighbouring seeds start 1000003 apart, so
    // their ids stay different over that many calls.
    uint64_t x = idSeed_ * 1000003 + ++counter_;
    std::string id = "1";
    // The remainder by 62 picks among the digits and letters and leaves out the last two
    // characters of alphabet.
    for (int i = 0; i < 32; ++i) id += alphabet[splitmix(x) % 62];
    return id;
}

// Stages an entry and returns its id. An empty parent or "root" means My Drive; another parent is
// taken without checking that it exists. An empty date means now, and a given one is stored as it
// is for both dates.
std::string DriveState::add(const std::string& title, const std::string& mimeType,
                            const std::string& parent, const std::string& content,
                            const std::string& date) {
    std::lock_guard<std::mutex> guard(lock_);
    DriveFile file;
    file.id = newId();
    file.title = title;
    file.mimeType = mimeType;
    file.parent = parent.empty() || parent == "root" ? rootId_ : parent;
    // Staged into a shared drive's folder, the entry lies in that drive.
    file.driveId = driveOfLocked(file.parent);
    file.data = std::make_shared<const std::string>(content);
    file.md5 = md5Hex(content);
    file.createdDate = file.modifiedDate = date.empty() ? nowDate() : date;
    // Marked before storeNewLocked, whose save writes content only for dirty entries.
    dirty_.insert(file.id);
    return storeNewLocked(std::move(file));
}

// Last step of making an entry. The entry must be in files_ before the change is recorded, since
// the change takes its driveId from there, and save comes last so that the entry and its change go
// out in one record. The caller holds lock_.
std::string DriveState::storeNewLocked(DriveFile file) {
    // The running number gives listings their creation order, which the ids don't show.
    file.order = ++order_;
    std::string id = file.id;
    files_[id] = std::move(file);
    recordChangeLocked(id);
    save();
    return id;
}

// Reserves ids that a later insert or copy may name. Returns exactly count of them; they are saved
// at once, so they stay usable after a restart.
std::vector<std::string> DriveState::generateIds(size_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> ids;
    while (ids.size() < count) {
        std::string id = newId();
        // Passes over an id that is taken or already handed out; the next turn draws another.
        if (files_.count(id) || generated_.count(id)) continue;
        // False stands for handed out but not yet used; takeIdLocked turns it to true.
        generated_[id] = false;
        generatedTouched_.insert(id);
        ids.push_back(std::move(id));
    }
    save();
    return ids;
}

// An id once used stays InUse after its entry is erased, because the flag in generated_ is kept.
// The root is tested on its own, as it is not in files_.
NewIdCheck DriveState::checkNewIdLocked(const std::string& id) const {
    if (id == rootId_ || files_.count(id)) return NewIdCheck::InUse;
    auto it = generated_.find(id);
    if (it == generated_.end()) return NewIdCheck::NotGenerated;
    return it->second ? NewIdCheck::InUse : NewIdCheck::Usable;
}

// The lock is given back on return, so the answer may be out of date by the time of an insert;
// takeIdLocked checks again under the insert's own lock.
NewIdCheck DriveState::checkNewId(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    return checkNewIdLocked(id);
}

// The id for a new entry: a generated one when the change names none, otherwise the named one,
// marked as used. Empty when the named id is not Usable; nothing is changed then. The caller holds
// lock_.
std::string DriveState::takeIdLocked(const MetadataChange& change) {
    if (change.id.empty()) return newId();
    if (checkNewIdLocked(change.id) != NewIdCheck::Usable) return "";
    generated_[change.id] = true;
    generatedTouched_.insert(change.id);
    return change.id;
}

// Makes an entry from a client's request and returns its id, or "" when the id it names can't be
// used. Members left out get defaults: "Untitled", application/octet-stream and My Drive. The
// parent is not checked here; checkParent answers that beforehand.
std::string DriveState::insert(const MetadataChange& change) {
    std::lock_guard<std::mutex> guard(lock_);
    DriveFile file;
    file.id = takeIdLocked(change);
    if (file.id.empty()) return "";
    file.title = change.title.value_or("Untitled");
    file.mimeType = change.mimeType.value_or("application/octet-stream");
    file.description = change.description.value_or("");
    // A parent given as an empty string also ends up in My Drive.
    std::string parent = resolve(change.parent.value_or("root"));
    file.parent = parent.empty() ? rootId_ : parent;
    file.driveId = driveOfLocked(file.parent);
    file.starred = change.starred.value_or(false);
    if (change.properties) mergeProperties(file.properties, *change.properties);
    if (change.content) file.data = change.content;
    file.md5 = md5Hex(file.content());
    file.createdDate = nowDate();
    // Falls back to createdDate and not to a second nowDate(), which could be a millisecond later.
    file.modifiedDate = change.modifiedDate.value_or(file.createdDate);
    dirty_.insert(file.id);
    return storeNewLocked(std::move(file));
}

// Returns a copy, so the caller can read it without the lock. The alias "root" is not translated
// here; callers pass it through resolve first.
std::optional<DriveFile> DriveState::get(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    // My Drive's root has no stored entry, so one is put together for each call.
    if (id == rootId_) {
        DriveFile root;
        root.id = rootId_;
        root.title = "My Drive";
        root.mimeType = kFolderMime;
        root.createdDate = root.modifiedDate = rootCreated_;
        return root;
    }
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

bool DriveState::exists(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    return id == rootId_ || files_.count(id) != 0;
}

// A filter left unset lets everything through. The parent filter matches direct children only, not
// what lies deeper.
std::vector<DriveFile> DriveState::list(const std::optional<std::string>& parent,
                                        std::optional<bool> trashed) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DriveFile> out;
    for (const auto& [id, file] : files_) {
        if (trashed && file.trashed != *trashed) continue;
        if (parent && file.parent != (*parent == "root" ? rootId_ : *parent)) continue;
        out.push_back(file);
    }
    // files_ is keyed by id, so creation order has to be restored.
    std::sort(out.begin(), out.end(),
              [](const DriveFile& a, const DriveFile& b) { return a.order < b.order; });
    return out;
}

// One page of the matching entries, with total set to the number of matches before the cut: 25
// matches with offset 20 and count 10 give 5 entries and total 25. An offset past the end gives an
// empty page. match and order run while lock_ is held, so they must not call methods of this state
// that lock.
std::vector<DriveFile> DriveState::page(const std::function<bool(const DriveFile&)>& match,
                                        size_t offset, size_t count, size_t& total,
                                        const FileOrder& order) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Pointers are sorted so that only the entries of the page are copied. They hold good because
    // lock_ is kept until the copies are made.
    std::vector<const DriveFile*> matching;
    for (const auto& [id, file] : files_)
        if (match(file)) matching.push_back(&file);
    std::sort(matching.begin(), matching.end(),
              [](auto* a, auto* b) { return a->order < b->order; });
    // The stable sort keeps creation order among entries the given order calls equal, so pages cut
    // from it don't shift between calls on an unchanged drive.
    if (order)
        std::stable_sort(matching.begin(), matching.end(),
                         [&order](auto* a, auto* b) { return order(*a, *b); });
    total = matching.size();
    std::vector<DriveFile> out;
    for (size_t i = offset; i < matching.size() && out.size() < count; ++i)
        out.push_back(*matching[i]);
    return out;
}

bool DriveState::update(const std::string& id, const std::optional<std::string>& title,
                        const std::optional<std::string>& parent, std::optional<bool> trashed) {
    MetadataChange change;
    change.title = title;
    change.parent = parent;
    change.trashed = trashed;
    return apply(id, change);
}

// Puts the set members of change into file and leaves the unset ones alone. file must be the
// element stored in files_, not a copy: the move and the trash walk look it up again by id. The
// caller holds lock_ and calls save afterwards.
void DriveState::applyLocked(DriveFile& file, const MetadataChange& change) {
    if (change.title) file.title = *change.title;
    if (change.description) file.description = *change.description;
    if (change.mimeType) file.mimeType = *change.mimeType;
    if (change.parent) {
        file.parent = resolve(*change.parent);
        std::string drive = driveOfLocked(file.parent);
        // Moving across drives takes the whole subtree along. subtree lists the entry itself
        // first, so file.driveId is set by the same loop. A move to My Drive gives "", which
        // clears it.
        if (drive != file.driveId) {
            for (const std::string& id : subtree(file.id)) files_.at(id).driveId = drive;
        }
    }
    if (change.starred) file.starred = *change.starred;
    if (change.properties) mergeProperties(file.properties, *change.properties);
    if (change.exportFormats) file.exportFormats = *change.exportFormats;
    if (change.exportBytes) file.exportBytes = *change.exportBytes;
    // An entry in the trash through its parent is not yet explicitly trashed, so trashing it still
    // has an effect: it then stays when the parent is restored. Restoring something that is not
    // trashed is skipped.
    if (change.trashed && (*change.trashed ? !file.explicitlyTrashed : file.trashed))
        setTrashed(file, *change.trashed);
    if (change.content) {
        file.data = change.content;
        file.md5 = md5Hex(file.content());
        // The new number gives the content a new blob name, and the dirty mark makes save write
        // it.
        file.revisions++;
        dirty_.insert(file.id);
    }
    // Goes up even for a change with no members set, which is what touch relies on.
    file.version++;
    // keepDate wins over a modifiedDate given in the same change.
    if (!change.keepDate) file.modifiedDate = change.modifiedDate.value_or(nowDate());
    recordChangeLocked(file.id);
}

// The precondition is tested under the same lock as the change, so no other mutation comes
// between. False covers both a missing id and a refused precondition. The root is not in files_,
// so it can't be changed this way.
bool DriveState::apply(const std::string& id, const MetadataChange& change) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end() || (change.precondition && !change.precondition(it->second)))
        return false;
    applyLocked(it->second, change);
    save();
    return true;
}

// The id itself, then everything below it, level by level, so a parent comes before its children;
// setTrashed needs that order. With B and C in A and D in B, the result is A, B, C, D, where B and
// C may be swapped. Parents must form no cycle, or the walk would not end; checkParent tells a
// caller of one before a move. The caller holds lock_.
std::vector<std::string> DriveState::subtree(const std::string& id) const {
    // Built once from the parent links, so the walk need not search files_ again at each level.
    std::multimap<std::string, std::string> children;
    for (const auto& [childId, file] : files_) children.emplace(file.parent, childId);
    std::vector<std::string> out = {id};
    // out grows while it is walked: children added here are visited in their turn.
    for (size_t i = 0; i < out.size(); ++i) {
        auto [from, to] = children.equal_range(out[i]);
        for (auto c = from; c != to; ++c) out.push_back(c->second);
    }
    return out;
}

// Trashing reaches everything below, but marks only the entry itself as explicitly trashed, so a
// later restore can tell the two apart. The caller holds lock_.
void DriveState::setTrashed(DriveFile& file, bool trashed) {
    file.trashed = file.explicitlyTrashed = trashed;
    std::vector<std::string> below = subtree(file.id);
    // Restoring leaves alone what was trashed by itself, and what lies below it.
    // What changes below shows in the change feed too.
    std::set<std::string> keep;
    // Starts at 1 because index 0 is file itself, whose version and change applyLocked handles.
    // Restoring A, with B in it trashed by itself and C in B: B goes into keep, then C finds its
    // parent there and stays too, while a D directly in A is restored.
    for (size_t i = 1; i < below.size(); ++i) {
        DriveFile& entry = files_.at(below[i]);
        bool was = entry.trashed;
        if (trashed) {
            entry.trashed = true;
        } else if (entry.explicitlyTrashed || keep.count(entry.parent)) {
            keep.insert(entry.id);
        } else {
            entry.trashed = false;
        }
        // An entry whose flag did not change gets neither a new version nor a change.
        if (entry.trashed == was) continue;
        entry.version++; // its labels changed: a new ETag
        recordChangeLocked(entry.id);
    }
}

// Tells whether id may be put into parent. The answer holds for the moment of the call; apply does
// not repeat the check.
ParentProblem DriveState::checkParent(const std::string& id, const std::string& parent) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string at = resolve(parent);
    // My Drive lies below nothing, so no cycle can come of moving there.
    if (at == rootId_) return ParentProblem::None;
    auto it = files_.find(at);
    if (it == files_.end()) return ParentProblem::Missing;
    if (!it->second.isFolder()) return ParentProblem::NotFolder;
    // Walks up from the new parent: meeting the entry itself means a cycle.
    for (size_t steps = 0; !at.empty() && steps <= files_.size(); ++steps) {
        // The walk begins at the new parent itself, so putting a folder into itself is found in
        // the first step.
        if (at == id) return ParentProblem::Cycle;
        // My Drive's root is not in files_, so the walk ends there with an empty id. The bound on
        // steps ends it even if stored parents formed a loop.
        auto up = files_.find(at);
        at = up == files_.end() ? "" : up->second.parent;
    }
    return ParentProblem::None;
}

// Copies an entry with its properties, under a new id, into the same folder unless change names
// another. What lies below a folder is not copied. Nothing is returned when the source is missing
// or the named id can't be used.
std::optional<std::string> DriveState::copy(const std::string& id, const MetadataChange& change) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    DriveFile file = it->second;
    // Taken after the source is found, so a failed lookup uses up no reserved id.
    std::string copyId = file.id = takeIdLocked(change);
    if (copyId.empty()) return std::nullopt;
    file.title = "Copy of " + file.title;
    file.owner.clear(); // the account owns its copy
    file.role.clear();
    file.sharedDirectly = false;
    file.driveId = driveOfLocked(file.parent);
    file.trashed = file.explicitlyTrashed = false;
    file.starred = false;
    file.createdDate = file.modifiedDate = nowDate();
    file.version = 1;
    file.revisions = 1;
    file.order = ++order_;
    // Stored before the names are applied, because applyLocked works on the element in files_ and
    // the change it records reads its driveId there.
    DriveFile& made = files_[copyId] = std::move(file);
    // In memory the content is shared with the source, but on disk the copy needs a blob under its
    // own name.
    dirty_.insert(copyId);
    // One change for the copy: applying the names records it.
    MetadataChange named = change;
    // A copy starts outside the trash, whatever the change says.
    named.trashed.reset();
    applyLocked(made, named);
    save();
    return copyId;
}

// An empty change still gives the entry a new version, a new modifiedDate and a line in the change
// feed.
bool DriveState::touch(const std::string& id) {
    return apply(id, MetadataChange());
}

// Erases exactly the ids given, so the callers pass whole subtrees. The caller holds lock_. An id
// that is not there is passed over, and one save covers the whole list.
void DriveState::erase(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        auto it = files_.find(id);
        if (it == files_.end()) continue;
        // The blob is only noted here; save removes it after the journal says the entry is gone.
        if (!folder_.empty())
            staleBlobs_.push_back(id + "." + std::to_string(it->second.revisions));
        // Read before the entry goes, since recordChangeLocked can no longer look it up and uses
        // this value for the change.
        std::string driveId = it->second.driveId;
        files_.erase(it);
        dirty_.erase(id);
        recordChangeLocked(id, true, driveId);
    }
    save();
}

// Deletes the entry and everything below it without passing through the trash. The precondition is
// asked about the entry itself, not about what lies below. False when the entry is missing or the
// precondition refuses.
bool DriveState::remove(const std::string& id,
                        const std::function<bool(const DriveFile&)>& precondition) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end() || (precondition && !precondition(it->second))) return false;
    erase(subtree(id));
    return true;
}

void DriveState::emptyTrash() {
    std::lock_guard<std::mutex> guard(lock_);
    // Collected first, because erase takes entries out of the map this loop walks.
    std::vector<std::string> gone;
    for (const auto& [id, file] : files_) {
        if (!file.trashed) continue;
        std::vector<std::string> below = subtree(id);
        gone.insert(gone.end(), below.begin(), below.end());
    }
    // Subtrees overlap: a trashed folder A holding a trashed B gives A, B and then B again.
    // Sorting and unique leave one of each.
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    erase(gone);
}

// Becomes a new revision even when the bytes are the same as before, as the contents are not
// compared.
bool DriveState::setContent(const std::string& id, std::string content) {
    MetadataChange change;
    change.content = std::make_shared<const std::string>(std::move(content));
    return apply(id, change);
}

// The entry gets a new version and a change, while keepDate leaves its modifiedDate.
bool DriveState::setDescription(const std::string& id, std::string description) {
    MetadataChange change;
    change.description = std::move(description);
    change.keepDate = true;
    return apply(id, change);
}

bool DriveState::setExportFormats(const std::string& id, std::vector<std::string> formats) {
    MetadataChange change;
    change.exportFormats = std::move(formats);
    change.keepDate = true;
    return apply(id, change);
}

// False, with nothing changed, for a number below kEndlessExport or an entry that is not a native
// document.
bool DriveState::setExportBytes(const std::string& id, int64_t bytes) {
    if (bytes < kEndlessExport) return false;
    MetadataChange change;
    change.exportBytes = bytes;
    change.precondition = [](const DriveFile& file) { return file.isNative(); };
    return apply(id, change);
}

namespace {
// The members of a staged object that change the file itself, into change and
// created; false with error for one of the wrong type.
bool stagedChange(const nlohmann::ordered_json& members, MetadataChange& change,
                  std::optional<std::string>& created, std::string& error) {
    // An absent member is fine and leaves into unset; only one of another type than string fails.
    auto text = [&](const char* name, std::optional<std::string>& into) {
        if (!members.contains(name)) return true;
        if (!members[name].is_string()) {
            error = std::string(name) + " is a string";
            return false;
        }
        into = members[name].get<std::string>();
        return true;
    };
    if (!text("title", change.title) || !text("mimeType", change.mimeType) ||
        !text("description", change.description) || !text("modifiedDate", change.modifiedDate) ||
        !text("createdDate", created))
        return false;
    if (members.contains("parents")) {
        const auto& parents = members["parents"];
        // Only the first parent is read; further ones have no effect on where the entry lies.
        if (!parents.is_array() || parents.empty() || !parents[0].is_object() ||
            !parents[0].contains("id") || !parents[0]["id"].is_string()) {
            error = "parents is a list of objects with an id";
            return false;
        }
        change.parent = parents[0]["id"].get<std::string>();
    }
    if (members.contains("labels")) {
        const auto& labels = members["labels"];
        for (const char* name : {"trashed", "starred"}) {
            if (!labels.is_object() || !labels.contains(name)) continue;
            if (!labels[name].is_boolean()) {
                error = std::string("labels.") + name + " is true or false";
                return false;
            }
            (std::string(name) == "trashed" ? change.trashed : change.starred) =
                labels[name].get<bool>();
        }
    }
    return true;
}
} // namespace

// Sets a file as a test describes it: members the state models are applied as a change, others are
// kept in overrides. With {"title":"A","labels":{"trashed":true,"viewed":true}} the title and the
// trash state change, and overrides gets labels with viewed alone.
bool DriveState::stage(const std::string& id, const nlohmann::ordered_json& members,
                       std::string& error) {
    if (!members.is_object()) {
        error = "the members are a JSON object";
        return false;
    }
    MetadataChange change;
    std::optional<std::string> created;
    // Types are checked before the lock is taken and before anything is written, so a wrong member
    // leaves the file as it was.
    if (!stagedChange(members, change, created, error)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) {
        error = "no file " + id;
        return false;
    }
    DriveFile& file = it->second;
    // Members are set by name below, which needs an object.
    if (!file.overrides.is_object()) file.overrides = nlohmann::ordered_json::object();
    for (const auto& [name, value] : members.items()) {
        static const std::set<std::string> kept = {"title",        "mimeType",    "description",
                                                   "modifiedDate", "createdDate", "parents"};
        if (kept.count(name)) continue;
        if (name == "labels" && value.is_object()) {
            // trashed and starred are already in change; only the remaining labels are kept,
            // replacing labels kept earlier.
            nlohmann::ordered_json rest = value;
            rest.erase("trashed");
            rest.erase("starred");
            if (!rest.empty()) file.overrides["labels"] = rest;
            continue;
        }
        file.overrides[name] = value;
    }
    // Set directly, since stagedChange hands it over apart from the change. It must precede save,
    // which writes the record.
    if (created) file.createdDate = *created;
    applyLocked(file, change);
    save();
    return true;
}

// The shared drive an entry in parent belongs to, "" for none. A shared drive's root carries its
// own id as driveId, so the rule works for its direct children too. My Drive's root is not in
// files_ and gives "". The caller holds lock_.
std::string DriveState::driveOfLocked(const std::string& parent) const {
    auto it = files_.find(parent);
    return it == files_.end() ? "" : it->second.driveId;
}

// A shared drive is a folder entry that names itself as its drive and has no parent set. Its id
// has 25 characters, 17 of them generated. It has no content, so it is not marked dirty.
std::string DriveState::addSharedDrive(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    DriveFile root;
    root.id = "0A" + newId().substr(1, 17) + "Uk9PVA";
    root.title = name;
    root.mimeType = kFolderMime;
    root.driveId = root.id;
    root.driveRoot = true;
    root.createdDate = root.modifiedDate = nowDate();
    return storeNewLocked(std::move(root));
}

// In the order they were added. The name is the root entry's title, so renaming that entry renames
// the drive.
std::vector<SharedDrive> DriveState::sharedDrives() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<const DriveFile*> roots;
    for (const auto& [id, file] : files_)
        if (file.driveRoot) roots.push_back(&file);
    std::sort(roots.begin(), roots.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<SharedDrive> out;
    for (const DriveFile* f : roots) out.push_back({f->id, f->title, f->createdDate});
    return out;
}

// An id that exists but is not a shared drive's root gives nothing, just as an unknown one does.
std::optional<SharedDrive> DriveState::sharedDrive(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end() || !it->second.driveRoot) return std::nullopt;
    return SharedDrive{id, it->second.title, it->second.createdDate};
}

// Stages an entry that belongs to another account. Without a parent it counts as shared directly
// and lies in no folder, not even My Drive; with one it is reached through that folder. The parent
// is not checked.
std::string DriveState::addShared(const std::string& title, const std::string& mimeType,
                                  const std::string& content, const std::string& owner,
                                  const std::string& role, const std::string& parent) {
    std::lock_guard<std::mutex> guard(lock_);
    DriveFile file;
    file.id = newId();
    file.title = title;
    file.mimeType = mimeType;
    file.parent = parent;
    file.owner = owner;
    file.role = role;
    file.sharedDirectly = parent.empty();
    file.data = std::make_shared<const std::string>(content);
    file.md5 = md5Hex(content);
    file.createdDate = file.modifiedDate = nowDate();
    dirty_.insert(file.id);
    return storeNewLocked(std::move(file));
}

// Appends to the change list and marks the id for save. The id of a change is its position counted
// from 1, so entries must not be taken out of the list. The caller holds lock_ and calls this
// after the entry is stored or erased.
void DriveState::recordChangeLocked(const std::string& id, bool deleted,
                                    const std::string& driveId) {
    FileChange change;
    change.id = static_cast<int64_t>(changes_.size()) + 1;
    change.fileId = id;
    change.deleted = deleted;
    auto file = files_.find(id);
    // The driveId argument counts only for an entry that is already gone.
    change.driveId = file == files_.end() ? driveId : file->second.driveId;
    change.date = nowDate();
    changes_.push_back(std::move(change));
    touched_.insert(id);
}

// Zero while nothing has changed yet, as ids start at 1.
int64_t DriveState::largestChangeId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int64_t>(changes_.size());
}

// Up to count changes from id first on; a first below 1 starts at 1. With 12 changes, first 11 and
// count 5 give ids 11 and 12.
std::vector<FileChange> DriveState::changesFrom(int64_t first, size_t count) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FileChange> out;
    for (int64_t i = std::max<int64_t>(first, 1);
         i <= static_cast<int64_t>(changes_.size()) && out.size() < count; ++i)
        out.push_back(changes_[static_cast<size_t>(i - 1)]);
    return out;
}

// Counts the account's own uploaded files: native documents, folders, shared drives' items and
// other owners' files take nothing. Files in the trash still count.
int64_t DriveState::bytesUsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t used = 0;
    for (const auto& [id, file] : files_)
        if (!file.isNative() && !file.isFolder() && file.driveId.empty() && file.owner.empty())
            used += static_cast<int64_t>(file.content().size());
    return used;
}

// Takes no lock of its own, since bytesUsed and get each take lock_; calling it with lock_ held
// would block.
bool DriveState::fitsQuota(int64_t bytes, const std::string& replacing) const {
    int64_t used = bytesUsed();
    if (!replacing.empty()) {
        auto file = get(replacing);
        if (file && !file->isNative() && !file->isFolder())
            used -= static_cast<int64_t>(file->content().size());
    }
    // Reaching the total exactly still fits: 60 used and 40 more against 100 is accepted.
    return used + bytes <= quotaTotal.load();
}

// Entries in creation order with the size and md5 of their content instead of the content itself.
// My Drive's root is not among them.
std::vector<FileSummary> DriveState::summary() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FileSummary> out;
    std::vector<const DriveFile*> ordered;
    for (const auto& [id, file] : files_) ordered.push_back(&file);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const DriveFile* f : ordered)
        out.push_back({f->id, f->title, f->parent, f->mimeType, f->trashed,
                       static_cast<int64_t>(f->content().size()), f->md5, f->revisions,
                       f->modifiedDate, f->properties, f->driveId, f->owner});
    return out;
}

// Copies a local folder's tree into My Drive; the folder itself gets no entry. Each add takes the
// state's lock by itself, so other threads may see the import half done.
bool importFolder(DriveState& state, const std::string& folder, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "cannot import " + folder + ": not a folder";
        return false;
    }
    std::map<fs::path, std::string> ids;
    std::vector<fs::path> entries;
    // The tree is read to its end before anything is added, so an error on the way leaves the
    // drive unchanged. increment reports it in ec instead of throwing.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        error = "cannot read " + folder + ": " + ec.message();
        return false;
    }
    // A path sorts before the paths inside it, so a folder has its id in ids before its contents
    // ask for it.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& path : entries) {
        std::string parent = path.parent_path() == fs::path(folder) ? "" : ids[path.parent_path()];
        if (fs::is_directory(path)) {
            ids[path] = state.add(path.filename().string(), kFolderMime, parent);
        } else if (fs::is_regular_file(path)) {
            // Read as raw bytes and staged as application/octet-stream, whatever the name's
            // ending. Entries that are neither folder nor regular file are left out.
            std::ifstream in(path, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            state.add(path.filename().string(), "application/octet-stream", parent, content);
        }
    }
    return true;
}

// Fills a drive with the same titles, dates and bytes on each run. Parents are added before their
// contents, as add needs the parent's id.
void seedDemo(DriveState& state) {
    uint64_t x = 42;
    // Eight bytes from each step of the generator, lowest first, with the last block cut to n:
    // 307217 bytes leave one byte in it. x is shared between calls, so each file gets different
    // bytes.
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i += 8) {
            uint64_t r = splitmix(x);
            for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(r >> (8 * k));
        }
        return s;
    };
    const std::string d = "2016-08-03T04:54:52.765Z";
    std::string docs = state.add("Documents", kFolderMime, "", "", d);
    std::string reports = state.add("Reports", kFolderMime, docs, "", d);
    std::string y2016 = state.add("2016", kFolderMime, reports, "", d);
    state.add("Quarterly report.txt", "text/plain", y2016,
              "Revenue grew in every quarter of 2016.\n", d);
    state.add("Readme.txt", "text/plain", "",
              "Welcome to the cirrusvol demo drive.\nEverything here lives in the emulator.\n", d);
    state.add("Empty file.txt", "text/plain", "", "", d);
    state.add("Project plan", kDocumentMime, docs,
              "Project plan\n\n1. Mount the drive.\n2. Read a document.\n3. Write a file.\n", d);
    state.add("Budget", kSpreadsheetMime, docs, "Item,Amount\nDisks,120\nCables,35\n", d);
    std::string memo =
        state.add("Memo", kDocumentMime, "", "A short memo with a single export format.\n", d);
    // Leaves the fixed date in place, as setExportFormats keeps modifiedDate.
    state.setExportFormats(memo, {"txt"});
    std::string photos = state.add("Photos", kFolderMime, "", "", d);
    state.add("holiday.jpg", "image/jpeg", photos, bytes(300 * 1024 + 17), d);
    state.add("mountain.png", "image/png", photos, bytes(70000), d);
    state.add("big.bin", "application/octet-stream", "", bytes(5 * 1024 * 1024 + 123), d);
    state.add("Žluťoučký kůň.txt", "text/plain", "", "Příliš žluťoučký kůň úpěl ďábelské ódy.\n",
              d);
    state.add("Notes: draft.txt", "text/plain", "", "A name with a colon.\n", d);
    state.add("AC/DC live.txt", "text/plain", "", "A name with a slash.\n", d);
    // Two entries may have the same title in one folder, since ids tell them apart.
    std::string twins = state.add("Twins", kFolderMime, "", "", d);
    state.add("Duplicate.txt", "text/plain", twins, "first\n", d);
    state.add("Duplicate.txt", "text/plain", twins, "second\n", d);
    std::string forty = state.add("Forty", kFolderMime, "", "", d);
    for (int i = 1; i <= 40; ++i) {
        char name[32];
        // Two digits make the order by name the same as the order by number.
        std::snprintf(name, sizeof name, "entry-%02d.txt", i);
        state.add(name, "text/plain", forty, std::string("entry ") + std::to_string(i) + "\n", d);
    } // One native document of each further kind, with the service's export links.
    state.add("Slides", kPresentationMime, docs, "Slides\n\nOne slide, one point.\n", d);
    state.add("Diagram", kDrawingMime, docs, "A box, an arrow, a box.\n", d);
    state.add("Survey", kFormMime, docs, "Survey\n\nHow was the demo?\n", d);
}

} // namespace emu
