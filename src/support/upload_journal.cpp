/*
 * Keeps each queued upload as a K.data and K.job pair of files, so that waiting uploads outlive
 * the process. A record goes from JournalRecord to JSON text through RecordText and comes back
 * through ReadRecord, which checks every field it takes. The folder path set by open is shared by
 * the other methods, so open comes first; load then sorts what an earlier run left into records to
 * resume, losses to report and files to delete. Writing and flushing are separate steps: write
 * makes a record whole, sync makes it durable.
 */
#include "support/upload_journal.h"

#include "backend/json_reader.h"
#include "backend/json_text.h"
#include "backend/server_numbers.h"
#include "base/transfer_all.h"
#include "support/private_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string quoted(const std::string& text) {
    return "\"" + encodeJsonString(text) + "\"";
}

// A read-only descriptor is enough for fsync and also works on a folder. A path that cannot be
// opened is skipped, as for a withdrawn record, which has no data file.
void syncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The key of a name "K.data" or "K.job" with the given suffix; 0 for any other.
uint64_t keyOf(const std::string& name, const std::string& suffix) {
    // A name that is nothing but the suffix is refused too, since no digits would remain.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    std::string digits = name.substr(0, name.size() - suffix.size());
    // Nineteen digits stay below 2^64 (about 1.8e19), so stoull cannot overflow and throw.
    // "12.data" gives 12; "12.job.tmp" gives 0 for either suffix. As 0 means no key, a file
    // numbered 0 is not taken as an entry.
    if (digits.empty() || digits.size() > 19) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    return std::stoull(digits);
}
} // namespace

// The member names must match those ReadRecord asks for, for example "parent" for parentId. Texts
// go through quoted; numbers and booleans are written bare, as ReadRecord checks their JSON type.
std::string RecordText(const JournalRecord& r) {
    const UploadOrder& o = r.order;
    return "{\"kind\": \"cirrusvol#upload\", \"key\": " + std::to_string(r.key) +
           ", \"id\": " + quoted(o.id) + ", \"newId\": " + quoted(o.newId) +
           ", \"parent\": " + quoted(o.parentId) + ", \"title\": " + quoted(o.title) +
           ", \"executable\": " + (o.executable ? "true" : "false") +
           ", \"modifiedDate\": " + quoted(o.modifiedDate) + ", \"ifMatch\": " + quoted(o.ifMatch) +
           ", \"besideOf\": " + quoted(o.besideOf) +
           ", \"setMode\": " + (o.setMode ? "true" : "false") +
           ", \"heldMd5\": " + quoted(o.heldMd5) + ", \"heldDate\": " + quoted(o.heldDate) +
           ", \"heldSize\": " + std::to_string(o.heldSize) + ", \"label\": " + quoted(r.label) +
           ", \"withdrawn\": " + (r.withdrawn ? "true" : "false") + "}\n";
}

// Builds the record in a local and moves it to out at the very end, so a refused text leaves out
// untouched.
bool ReadRecord(const std::string& text, JournalRecord& out) {
    JsonValue v;
    std::string why;
    if (!readJson(text, v, why) || !hasKind(v, "cirrusvol#upload")) return false;
    const JsonValue* key = v.member("key");
    const JsonValue* executable = v.member("executable");
    if (key == nullptr || !key->is(JsonValue::Type::Number) || executable == nullptr ||
        !executable->is(JsonValue::Type::Bool))
        return false;
    JournalRecord r;
    // Adding "." lets keyOf check the number's text: "12" becomes "12." and gives 12, while "-1",
    // "1.5" and "1e3" give 0 and are refused below.
    r.key = keyOf(key->text + ".", ".");
    r.order.executable = executable->boolean;
    if (r.key == 0 || !optionalString(v, "id", r.order.id) ||
        !optionalString(v, "newId", r.order.newId) ||
        !optionalString(v, "parent", r.order.parentId) ||
        !optionalString(v, "title", r.order.title) ||
        !optionalString(v, "modifiedDate", r.order.modifiedDate) ||
        !optionalString(v, "ifMatch", r.order.ifMatch) ||
        !optionalString(v, "besideOf", r.order.besideOf) || !optionalString(v, "label", r.label))
        return false;
    // Records of earlier mounts may lack what the drive held under the id.
    const JsonValue* setMode = v.member("setMode");
    const JsonValue* heldSize = v.member("heldSize");
    if (setMode != nullptr && !setMode->is(JsonValue::Type::Bool)) return false;
    r.order.setMode = setMode != nullptr && setMode->boolean;
    if (!optionalString(v, "heldMd5", r.order.heldMd5) ||
        !optionalString(v, "heldDate", r.order.heldDate))
        return false;
    // Either a plain decimal size or exactly "-1" is accepted. With -1, as with a missing member,
    // heldSize keeps the default of a fresh UploadOrder; any other value refuses the whole record.
    if (heldSize != nullptr) {
        std::optional<uint64_t> size;
        if (heldSize->is(JsonValue::Type::Number)) size = decimalValue(heldSize->text);
        if (size) {
            r.order.heldSize = static_cast<int64_t>(*size);
        } else if (!heldSize->is(JsonValue::Type::Number) || heldSize->text != "-1") {
            return false;
        }
    }
    // A new file needs a folder and a title; an id names the file otherwise.
    if (r.order.id.empty() && (r.order.parentId.empty() || r.order.title.empty())) return false;
    // A withdrawn create names the id it was made with.
    const JsonValue* withdrawn = v.member("withdrawn");
    if (withdrawn != nullptr && !withdrawn->is(JsonValue::Type::Bool)) return false;
    r.withdrawn = withdrawn != nullptr && withdrawn->boolean;
    // Together with the check above, a withdrawn record therefore has a folder and title as well
    // as its generated id.
    if (r.withdrawn && (!r.order.id.empty() || r.order.newId.empty())) return false;
    out = std::move(r);
    return true;
}

bool UploadJournal::open(const std::string& folder, std::string& error) {
    folder_ = folder + "/uploads";
    if (!EnsurePrivateFolder(folder, "the cache folder", error) ||
        !EnsurePrivateFolder(folder_, "the upload queue folder", error))
        return false;
    // LOCK_NB makes a second mount fail at once instead of waiting for the first to end. The lock
    // belongs to this open descriptor, so it must stay open for as long as the journal is in use.
    int fd = ::open((folder_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "another mount uses the upload queue in " + folder_;
        if (fd >= 0) close(fd);
        return false;
    }
    // Copies of the journal share the descriptor. Closing it releases the flock, which the deleter
    // does when the last copy goes.
    lock_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
        close(*held);
        delete held;
    });
    return true;
}

std::string UploadJournal::dataPath(uint64_t key) const {
    return folder_ + "/" + std::to_string(key) + ".data";
}

// The temporary file lies in the same folder, so rename replaces an older record in one step and a
// reader finds the old text or the new one. Nothing is flushed here; that is left to sync.
bool UploadJournal::write(const JournalRecord& record) const {
    std::string path = folder_ + "/" + std::to_string(record.key) + ".job";
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = RecordText(record);
    bool written = WriteAll(fd, text);
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void UploadJournal::remove(uint64_t key) const {
    unlink((folder_ + "/" + std::to_string(key) + ".job").c_str());
}

// The folder is flushed last because the names, including the one rename gave the record, are kept
// there and not in the files themselves.
void UploadJournal::sync(uint64_t key) const {
    syncPath(dataPath(key));
    syncPath(folder_ + "/" + std::to_string(key) + ".job");
    syncPath(folder_);
}

// Collects the folder's names first and decides afterwards, since a record and its data can turn
// up in either order. For example, records 3 and 5 with data 3 and 9 return record 3, report 5 as
// lost, delete 9.data and set next to 10. A folder that cannot be opened gives no records and next
// = 1.
std::vector<JournalRecord> UploadJournal::load(uint64_t& next,
                                               std::vector<std::string>& lost) const {
    std::map<uint64_t, JournalRecord> records;
    std::map<uint64_t, bool> data;
    std::vector<std::string> leftovers;
    std::set<uint64_t> unreadable;
    next = 1;
    if (DIR* dir = opendir(folder_.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == ".lock") continue;
            if (uint64_t key = keyOf(name, ".data")) {
                data[key] = true;
                continue;
            }
            uint64_t key = keyOf(name, ".job");
            JournalRecord r;
            std::ifstream in(folder_ + "/" + name);
            std::stringstream text;
            text << in.rdbuf();
            // The key inside the text must equal the one in the file name, or the record counts as
            // unreadable.
            if (key != 0 && ReadRecord(text.str(), r) && r.key == key) {
                records[key] = std::move(r);
                continue;
            }
            if (key != 0) {
                // Remembered so that the last loop spares this key's data, which would otherwise
                // look like data without a record.
                unreadable.insert(key);
                lost.push_back("the upload record " + folder_ + "/" + name +
                               " cannot be read; it and its content are left as they are");
                continue;
            }
            leftovers.push_back(name);
        }
        closedir(dir);
    }
    // Deleted after the scan, so the folder does not change while it is being read. This takes any
    // name that is neither a numbered data file nor a numbered record, such as "12.job.tmp".
    for (const std::string& name : leftovers) unlink((folder_ + "/" + name).c_str());
    std::vector<JournalRecord> out;
    // The map is ordered by key, which gives the result its order.
    for (auto& [key, record] : records) {
        next = std::max(next, key + 1);
        if (record.withdrawn) {
            // Its data went with the cancel; one left by a crash just then goes now.
            if (data.count(key) != 0) unlink(dataPath(key).c_str());
            data.erase(key);
            out.push_back(std::move(record));
            continue;
        }
        if (data.count(key) == 0) {
            lost.push_back("the upload of '" + record.label + "' lost its content (" +
                           dataPath(key) + " is missing); it is dropped");
            remove(key);
            continue;
        }
        out.push_back(std::move(record));
    }
    // Moving a record out above left its key in the map, so the count below still finds it and
    // keeps its data.
    for (const auto& [key, present] : data) {
        next = std::max(next, key + 1);
        if (records.count(key) == 0 && unreadable.count(key) == 0) unlink(dataPath(key).c_str());
    }
    return out;
}
