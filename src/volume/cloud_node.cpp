/*
 * Ends a node's life: uncommitted changes are first kept in their spool file, then the locks and
 * open handles are freed.
 */
#include "volume/cloud_node.h"

#include "backend/buffer.h"
#include "volume/pending_content.h"

#include <memory>

CloudNode::CloudNode() = default;

CloudNode::~CloudNode() {
    if (pending && (pending->changed || !pending->modifiedDate.empty()))
        keepPendingSpool(this, "the volume ended before it was uploaded");
    for (FileLock* lock : locks) FreeDosRecord(lock);
    locks.clear();
    for (cBuffer* handle : handles) std::unique_ptr<cBuffer> owned(handle);
    handles.clear();
}
