#pragma once
// The content cache's writes into its data files, made on a thread of their
// own: a store hands its bytes over (a copy, or bytes lent as they lie in the
// memory that brought them) and returns, so that a first read does not wait
// for the disk on the task process. The writes of one data
// file are counted on its lane; before the task process reads that file, saves
// the list of what it holds or closes it, it waits for the lane to empty
// (settle), which also tells whether every write went through.
//
// Threads: submit() and settle() are the task process's; the writer thread
// runs the writes, in the order submitted. The destructor runs what is
// submitted and ends the thread. Memory: the bytes of the writes under way, at
// most kQueuedBytes (a submit waits for room beyond that; one larger write
// alone is taken); lent bytes keep their owner's memory held until written.
#include "base/lent_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class DirectWrites;

// The writes of one data file under way; its fields belong to the writer
// (read through settle()).
struct WriteLane {
    int inFlight = 0;
    bool failed = false; // a write of the lane was refused (a full disk)
};

class CacheWriter {
  public:
    static constexpr size_t kQueuedBytes = 32u << 20;

    CacheWriter();
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    // Writes a copy of the n bytes at data to offset through writes, later,
    // counted on lane. writes (and the descriptor it writes through) stay
    // valid until the lane is settled.
    void submit(const std::shared_ptr<WriteLane>& lane, const std::shared_ptr<DirectWrites>& writes,
                int64_t offset, const void* data, size_t n);
    // The same for bytes lent as they lie: no copy is made, and the share of
    // their memory goes once they are written.
    void submit(const std::shared_ptr<WriteLane>& lane, const std::shared_ptr<DirectWrites>& writes,
                int64_t offset, LentBytes bytes);
    // Waits until none of lane's writes is under way; false when one of them
    // failed (and from then on).
    bool settle(WriteLane& lane);

  private:
    struct State;
    std::unique_ptr<State> s_;
};
