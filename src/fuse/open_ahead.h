#pragma once
// The open for reading of a file the listings showed, sent to the handler
// behind the kernel's reply: the program's open(2) returns at once, and the
// handler's round trip overlaps what the program does next (its fstat, its
// first read on its way here). The first request that needs the handle (a
// read, fstat, a copy, fsync, the release) takes the open: it waits for the
// open under way, or sends it itself when no thread of the pool has begun it.
// An open that failed answers its errno to every such request.
//
// Ownership: the bridge's open file that begins it keeps it and takes it
// under the file's lock (one request at a time); the pool shares the job
// while it is queued or running. Nothing here is sent for a DOS client: the
// handler sees an ordinary open, then the packets that use its handle.
#include "fuse/read_prefetch.h"

#include <memory>
#include <string>

class OpenAhead {
  public:
    // Submits the shared input open of name (looked up from the volume's
    // root, as one name) for the program taskName.
    void begin(PrefetchPool& pool, DosDevice& dos, const std::string& name,
               const std::string& taskName);
    // 0 with the handle in fh (left as it is when none was begun), or the
    // negative errno of the open that failed.
    int take(FileHandle*& fh);

  private:
    std::shared_ptr<Prefetch> job_;
    int failure_ = 0;
};
