/*
 * Keeps a JSON state on disk as a snapshot plus a journal of numbered records. open() must come
 * first: it loads the snapshot, gathers the journal records numbered above it and leaves the
 * descriptor that append() writes to. full() compares the byte counts kept by the other methods,
 * and compact() folds the state into a new snapshot and empties the journal. The sequence number
 * ties the two files together and keeps rising across compactions.
 */
#include "journal.h"
#include "base/transfer_all.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace emu {

namespace {
// Each record carries its sequence number under this member, and the snapshot
// the number of the last record it holds, so that records written before a
// compaction that did not finish (the snapshot renamed, the journal not yet
// emptied) are not applied twice.
constexpr char kSeq[] = "journalSeq";

std::string readFile(const std::string& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
} // namespace

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

bool Journal::open(const std::string& snapshotPath, const std::string& journalPath,
                   Contents& contents, std::string& error) {
    snapshotPath_ = snapshotPath;
    journalPath_ = journalPath;
    bool exists = false;
    std::string snapshot = readFile(snapshotPath, exists);
    uint64_t held = 0;
    if (exists) {
        // With exceptions turned off, malformed text gives a discarded value, which the next check
        // turns into an error.
        contents.snapshot = nlohmann::ordered_json::parse(snapshot, nullptr, false);
        if (contents.snapshot.is_discarded() || !contents.snapshot.is_object()) {
            error = "state file " + snapshotPath + " is not readable";
            return false;
        }
        held = contents.snapshot.value(kSeq, uint64_t(0));
        contents.snapshot.erase(kSeq);
        snapshotBytes_ = snapshot.size();
    }
    seq_ = held;
    std::string journal = readFile(journalPath, exists);
    size_t line = 0, whole = 0; // whole: the bytes up to the end of the last good line
    // Since whole moves in the loop's increment, a skipped record still counts as good bytes,
    // while the break on a torn line leaves whole at that line's start.
    for (size_t at = 0; at < journal.size(); ++line, whole = at) {
        size_t end = journal.find('\n', at);
        bool last = end == std::string::npos || end + 1 == journal.size();
        std::string text = journal.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? journal.size() : end + 1;
        auto record = nlohmann::ordered_json::parse(text, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record.contains(kSeq)) {
            if (last) {
                contents.tornTail = true;
                break;
            }
            error = "state journal " + journalPath + ": line " + std::to_string(line + 1) +
                    " is not readable";
            return false;
        }
        uint64_t seq = record.value(kSeq, uint64_t(0));
        // With a snapshot holding 7 and journal records 6, 7 and 8, only 8 is handed back, and the
        // next append gets 9.
        if (seq <= held) continue;
        seq_ = seq;
        record.erase(kSeq);
        contents.records.push_back(std::move(record));
    }
    if (!contents.tornTail) whole = journal.size();
    journalBytes_ = whole;
    // O_APPEND puts each write at the file's current end, so no seek is needed after the
    // truncation here or in compact().
    fd_ = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The next record starts a line of its own, not the end of the cut one.
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(whole)) != 0) {
        error = "cannot open state journal " + journalPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Journal::append(const nlohmann::ordered_json& record) {
    if (fd_ < 0) return;
    nlohmann::ordered_json line = {{kSeq, ++seq_}};
    line.update(record);
    std::string text = line.dump() + "\n";
    if (!WriteAll(fd_, text)) report("cannot append to state journal " + journalPath_);
    journalBytes_ += text.size();
}

bool Journal::full() const {
    // By default a 1 MiB snapshot lets the journal reach 4 MiB, and a 10 MiB one lets it reach 10
    // MiB, so a large state is rewritten less often.
    return journalBytes_ > std::max(minLimit_, snapshotBytes_);
}

bool Journal::compact(const nlohmann::ordered_json& state, std::string& error) {
    nlohmann::ordered_json snapshot = {{kSeq, seq_}};
    snapshot.update(state);
    std::string text = snapshot.dump(1);
    std::string temporary = snapshotPath_ + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // close() stands first in the condition so that the descriptor is released even when a write
    // or sync has failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    // The rename waits for a complete, synced temporary file; until then the old snapshot and the
    // journal stay as they were.
    if (!ok || std::rename(temporary.c_str(), snapshotPath_.c_str()) != 0) {
        error = "cannot write state file " + snapshotPath_ + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    snapshotBytes_ = text.size();
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) report("cannot empty state journal " + journalPath_);
    journalBytes_ = 0;
    return true;
}

void Journal::report(const std::string& what) {
    // One flag covers append() and compact(), so only the first failure of either is printed.
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "cirrusvol-emulator: %s: %s\n", what.c_str(), std::strerror(errno));
}

} // namespace emu
