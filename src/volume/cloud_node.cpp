#include "volume/cloud_node.h"

#include "backend/buffer.h"

#include <memory>

CloudNode::~CloudNode() {
    for (FileLock* lock : locks) FreeDosRecord(lock);
    locks.clear();
    for (cBuffer* handle : handles) std::unique_ptr<cBuffer> owned(handle);
    handles.clear();
}
