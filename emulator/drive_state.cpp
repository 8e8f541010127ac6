#include "drive_state.h"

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
uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
} // namespace

std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string DriveState::nowDate() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

DriveState::DriveState(uint64_t idSeed) : idSeed_(idSeed) {
    rootId_ = "0AB" + newId().substr(3, 9) + "Uk9PVA";
}

std::string DriveState::newId() {
    static const char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
    uint64_t x = idSeed_ * 1000003 + ++counter_;
    std::string id = "1";
    for (int i = 0; i < 32; ++i) id += alphabet[splitmix(x) % 62];
    return id;
}

std::string DriveState::add(const std::string& title, const std::string& mimeType,
                            const std::string& parent, const std::string& content,
                            const std::string& date) {
    std::lock_guard<std::mutex> guard(lock_);
    DriveFile file;
    file.id = newId();
    file.title = title;
    file.mimeType = mimeType;
    file.parent = parent.empty() || parent == "root" ? rootId_ : parent;
    file.data = std::make_shared<const std::string>(content);
    file.md5 = md5Hex(content);
    file.createdDate = file.modifiedDate = date.empty() ? nowDate() : date;
    file.order = ++order_;
    std::string id = file.id;
    files_[id] = std::move(file);
    dirty_.insert(id);
    save();
    return id;
}

std::optional<DriveFile> DriveState::get(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

bool DriveState::exists(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock_);
    return id == rootId_ || files_.count(id) != 0;
}

std::vector<DriveFile> DriveState::list(const std::optional<std::string>& parent,
                                        std::optional<bool> trashed) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DriveFile> out;
    for (const auto& [id, file] : files_) {
        if (trashed && file.trashed != *trashed) continue;
        if (parent && file.parent != (*parent == "root" ? rootId_ : *parent)) continue;
        out.push_back(file);
    }
    std::sort(out.begin(), out.end(),
              [](const DriveFile& a, const DriveFile& b) { return a.order < b.order; });
    return out;
}

std::vector<DriveFile> DriveState::page(const std::function<bool(const DriveFile&)>& match,
                                        size_t offset, size_t count, size_t& total) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<const DriveFile*> matching;
    for (const auto& [id, file] : files_)
        if (match(file)) matching.push_back(&file);
    std::sort(matching.begin(), matching.end(),
              [](auto* a, auto* b) { return a->order < b->order; });
    total = matching.size();
    std::vector<DriveFile> out;
    for (size_t i = offset; i < matching.size() && out.size() < count; ++i)
        out.push_back(*matching[i]);
    return out;
}

bool DriveState::update(const std::string& id, const std::optional<std::string>& title,
                        const std::optional<std::string>& parent, std::optional<bool> trashed) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    if (title) it->second.title = *title;
    if (parent) it->second.parent = *parent == "root" ? rootId_ : *parent;
    if (trashed) it->second.trashed = *trashed;
    it->second.version++;
    it->second.modifiedDate = nowDate();
    save();
    return true;
}

bool DriveState::setContent(const std::string& id, std::string content) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    it->second.md5 = md5Hex(content);
    it->second.data = std::make_shared<const std::string>(std::move(content));
    dirty_.insert(id);
    it->second.version++;
    it->second.modifiedDate = nowDate();
    save();
    return true;
}

bool DriveState::setDescription(const std::string& id, std::string description) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    it->second.description = std::move(description);
    return true;
}

bool DriveState::setExportFormats(const std::string& id, std::vector<std::string> formats) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    it->second.exportFormats = std::move(formats);
    return true;
}

int64_t DriveState::bytesUsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t used = 0;
    for (const auto& [id, file] : files_)
        if (!file.isNative() && !file.isFolder())
            used += static_cast<int64_t>(file.content().size());
    return used;
}

std::vector<FileSummary> DriveState::summary() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FileSummary> out;
    std::vector<const DriveFile*> ordered;
    for (const auto& [id, file] : files_) ordered.push_back(&file);
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const DriveFile* f : ordered)
        out.push_back({f->id, f->title, f->parent, f->mimeType, f->trashed,
                       static_cast<int64_t>(f->content().size()), f->md5});
    return out;
}

void DriveState::save() {
    if (folder_.empty()) return;
    nlohmann::ordered_json j;
    j["rootId"] = rootId_;
    j["counter"] = counter_;
    j["order"] = order_;
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& [id, f] : files_) {
        j["files"].push_back({{"id", f.id},
                              {"title", f.title},
                              {"mimeType", f.mimeType},
                              {"description", f.description},
                              {"parent", f.parent},
                              {"trashed", f.trashed},
                              {"createdDate", f.createdDate},
                              {"modifiedDate", f.modifiedDate},
                              {"version", f.version},
                              {"order", f.order}});
        if (dirty_.count(f.id))
            std::ofstream(folder_ + "/blobs/" + f.id, std::ios::binary) << f.content();
    }
    dirty_.clear();
    std::ofstream(folder_ + "/state.json.tmp") << j.dump(1);
    fs::rename(folder_ + "/state.json.tmp", folder_ + "/state.json");
}

bool DriveState::persistIn(const std::string& folder, std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    std::error_code ec;
    fs::create_directories(folder + "/blobs", ec);
    if (ec) {
        error = "cannot use state folder " + folder + ": " + ec.message();
        return false;
    }
    folder_ = folder;
    std::ifstream in(folder + "/state.json");
    if (!in) {
        for (const auto& [id, file] : files_) dirty_.insert(id);
        save();
        return true;
    }
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("files")) {
        error = "state file " + folder + "/state.json is not readable";
        return false;
    }
    files_.clear();
    rootId_ = j.value("rootId", rootId_);
    counter_ = j.value("counter", counter_);
    order_ = j.value("order", order_);
    for (const auto& f : j["files"]) {
        DriveFile file;
        file.id = f.value("id", "");
        file.title = f.value("title", "");
        file.mimeType = f.value("mimeType", "");
        file.description = f.value("description", "");
        file.parent = f.value("parent", rootId_);
        file.trashed = f.value("trashed", false);
        file.createdDate = f.value("createdDate", "");
        file.modifiedDate = f.value("modifiedDate", "");
        file.version = f.value("version", 1);
        file.order = f.value("order", 0);
        std::ifstream blob(folder + "/blobs/" + file.id, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(blob)), {});
        file.md5 = md5Hex(content);
        file.data = std::make_shared<const std::string>(std::move(content));
        files_[file.id] = std::move(file);
    }
    return true;
}

bool importFolder(DriveState& state, const std::string& folder, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "cannot import " + folder + ": not a folder";
        return false;
    }
    std::map<fs::path, std::string> ids;
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        error = "cannot read " + folder + ": " + ec.message();
        return false;
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& path : entries) {
        std::string parent = path.parent_path() == fs::path(folder) ? "" : ids[path.parent_path()];
        if (fs::is_directory(path)) {
            ids[path] = state.add(path.filename().string(), kFolderMime, parent);
        } else if (fs::is_regular_file(path)) {
            std::ifstream in(path, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            state.add(path.filename().string(), "application/octet-stream", parent, content);
        }
    }
    return true;
}

void seedDemo(DriveState& state) {
    uint64_t x = 42;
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
    state.setExportFormats(memo, {"txt"});
    std::string photos = state.add("Photos", kFolderMime, "", "", d);
    state.add("holiday.jpg", "image/jpeg", photos, bytes(300 * 1024 + 17), d);
    state.add("mountain.png", "image/png", photos, bytes(70000), d);
    state.add("big.bin", "application/octet-stream", "", bytes(5 * 1024 * 1024 + 123), d);
    state.add("Žluťoučký kůň.txt", "text/plain", "", "Příliš žluťoučký kůň úpěl ďábelské ódy.\n",
              d);
    state.add("Notes: draft.txt", "text/plain", "", "A name with a colon.\n", d);
    state.add("AC/DC live.txt", "text/plain", "", "A name with a slash.\n", d);
    std::string twins = state.add("Twins", kFolderMime, "", "", d);
    state.add("Duplicate.txt", "text/plain", twins, "first\n", d);
    state.add("Duplicate.txt", "text/plain", twins, "second\n", d);
    std::string forty = state.add("Forty", kFolderMime, "", "", d);
    for (int i = 1; i <= 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%02d.txt", i);
        state.add(name, "text/plain", forty, std::string("entry ") + std::to_string(i) + "\n", d);
    }
}

} // namespace emu
