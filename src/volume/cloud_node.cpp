#include "volume/cloud_node.h"

#include "backend/buffer.h"
#include "platform/exec_memory.h"

#include <memory>

void FreeLockRecord(FileLock* lock) {
    if (lock == nullptr) return;
    lock->~FileLock();
    FreeVec(lock);
}

CloudNode::~CloudNode() {
    for (FileLock* lock : locks) FreeLockRecord(lock);
    locks.clear();
    for (cBuffer* handle : handles) std::unique_ptr<cBuffer> owned(handle);
    handles.clear();
}
