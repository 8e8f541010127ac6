#pragma once
// A state kept on disk as a snapshot and the journal of the changes made since:
// each change is one line of JSON appended to the journal, so that a change
// costs one write whatever the size of the state. Compaction writes a new
// snapshot (to a temporary file, renamed over the old one) and empties the
// journal. A last line cut short (a crash in the middle of a write) is ignored;
// any other unreadable line refuses the whole state.
//
// Not thread-safe: the owner calls it under its own lock.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace emu {

class Journal {
  public:
    // What open() found: the snapshot (null when there is none) and the
    // records appended after it, in order.
    struct Contents {
        nlohmann::ordered_json snapshot;
        std::vector<nlohmann::ordered_json> records;
        bool tornTail = false; // a cut last line was dropped
    };

    // minLimit: the journal is compacted once it outgrows both this and the snapshot.
    explicit Journal(size_t minLimit = size_t(4) << 20) : minLimit_(minLimit) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Reads snapshotPath and journalPath (either may be missing) into contents
    // and opens the journal for appending. False with error when either is
    // unreadable or cannot be opened.
    bool open(const std::string& snapshotPath, const std::string& journalPath, Contents& contents,
              std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    // Appends record as one line. A failed write is reported once on stderr.
    void append(const nlohmann::ordered_json& record);
    // True once the journal has outgrown its bound: the owner should compact.
    bool full() const;
    // Makes state the snapshot and empties the journal. False with error when
    // the snapshot cannot be written (the journal is kept then).
    bool compact(const nlohmann::ordered_json& state, std::string& error);

  private:
    void report(const std::string& what);

    size_t minLimit_;
    std::string snapshotPath_, journalPath_;
    int fd_ = -1;
    uint64_t seq_ = 0;        // of the last record written or read
    size_t journalBytes_ = 0; // appended since the last compaction
    size_t snapshotBytes_ = 0;
    bool reported_ = false;
};

} // namespace emu
