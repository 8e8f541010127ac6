#pragma once
// A lock held through the DOS client until the object goes out of scope: it takes
// over the reply of a call that hands out a lock (Lock, DupLock, ParentDir,
// CreateDir, DupLockFromFH, ParentOfFH) and frees the lock with ACTION_FREE_LOCK
// when it ends, also when a caller returns early. Used on the thread that made it;
// the device must outlive it.
#include "dos/dos_client.h"

class ScopedDosLock {
  public:
    // Takes over reply.res1 when the reply granted a lock.
    ScopedDosLock(DosDevice& dos, DosReply reply) : dos_(&dos), reply_(reply), held_(reply.ok()) {}
    ~ScopedDosLock() { unlock(); }
    ScopedDosLock(const ScopedDosLock&) = delete;
    ScopedDosLock& operator=(const ScopedDosLock&) = delete;

    // True when the reply granted a lock (also after unlock).
    bool ok() const { return reply_.ok(); }
    // The lock, 0 when none was granted or it was freed (0 stands for the root).
    BPTR bptr() const { return held_ ? reply_.res1 : 0; }
    // res2 of the reply that granted or refused the lock.
    intptr_t error() const { return reply_.res2; }

    // Frees the lock now and returns the reply to ACTION_FREE_LOCK; a refusal
    // (DOSFALSE, 0) when no lock is held.
    DosReply unlock() {
        if (!held_) return {DOSFALSE, 0};
        held_ = false;
        return dos_->UnLock(reply_.res1);
    }

  private:
    DosDevice* dos_;
    DosReply reply_;
    bool held_;
};
