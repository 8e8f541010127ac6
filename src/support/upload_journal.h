#pragma once
// The journal of the write-back queue: one record per file waiting to be
// uploaded, in the cache folder's uploads/ (see content_cache.h for the whole
// folder):
//   uploads/K.data  the file's content to send (a spool file moved here at the
//                   close that queued it, or earlier for a streamed upload;
//                   its SpoolFile owns it);
//   uploads/K.job   the record: one JSON object with what the upload sends
//                   besides the content (the file's id, or a new file's
//                   generated id, folder, title and execute bit; the date to
//                   keep) and the file's local name for the log; written
//                   beside and renamed over, so a record is whole or absent.
//                   A withdrawn record (no K.data) stands for a new file
//                   removed here after its create may have been sent: the file
//                   its generated id names is deleted from the drive, if the
//                   drive has it, before the record goes.
// K is the entry's number. A record survives kill -9 as soon as it is written;
// it and its data reach the disk (fsync) before its upload starts (a streamed
// upload, which starts before the file's close and its record: before its last
// chunk, the one that makes the content whole on the drive), so a crash
// of the machine loses at most what was closed within the write-back delay, as
// with a local file system's own write-back. The queue (upload_queue.h) writes
// and removes records; whoever holds K.data removes it.
#include "backend/upload_sender.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct JournalRecord {
    uint64_t key = 0;
    UploadOrder order;
    std::string label; // the local name, for the log and the status
    // The create of order.newId was cancelled: what it made goes (see above).
    bool withdrawn = false;
};

class UploadJournal {
  public:
    // The journal in folder/uploads (made when missing, owner-only), held
    // (flock of uploads/.lock) by this mount alone. False with error when it
    // cannot be made or another mount holds it.
    bool open(const std::string& folder, std::string& error);
    const std::string& folder() const { return folder_; }
    std::string dataPath(uint64_t key) const;
    // Writes key's record whole (beside, then renamed over). False when the disk
    // refuses it.
    bool write(const JournalRecord& record) const;
    void remove(uint64_t key) const;
    // Flushes key's data and record to the disk.
    void sync(uint64_t key) const;
    // The records found at the start, in key order. Records without data
    // (but withdrawn ones) and unreadable records are dropped (with a line in
    // lost); so are data files
    // without a record (the close that queued them did not return) and leftover
    // temporary files. next is set past every key found.
    std::vector<JournalRecord> load(uint64_t& next, std::vector<std::string>& lost) const;

  private:
    std::string folder_;
    std::shared_ptr<const int> lock_; // the held lock file, closed with the last copy
};

// A record as its JSON text, and back (false for anything else).
std::string RecordText(const JournalRecord& record);
bool ReadRecord(const std::string& text, JournalRecord& record);
