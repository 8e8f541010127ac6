#include "volume/file_handles.h"

#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/pending_content.h"

#include <cerrno>
#include <memory>

bool removeHandle(CloudNode* node, cBuffer* handle) {
    int32_t index = node->handles.indexOf(handle);
    if (index < 0) return false;
    node->handles.removeAt(static_cast<uint32_t>(index));
    std::unique_ptr<cBuffer> owned(handle);
    return true;
}

CloudNode* handleNode(cCloudHandler& h, cBuffer* handle) {
    return handle == nullptr ? nullptr : nodeOfLock(h, reinterpret_cast<intptr_t>(handle->lock));
}

namespace {
// A stored file has content to download (possibly none); a document only exports.
bool readable(const CloudNode* node) {
    return node->fileSize != 0 || node->exportLinks.count() > 0 || !node->downloadUrl.empty();
}

// A document exists only in the service's formats: it has no content to write.
bool isDocument(const CloudNode* node) {
    return node->exportLinks.count() > 0 && node->fileSize == 0 && node->downloadUrl.empty();
}

// A document being exported holds its content in its first handle.
bool busyExporting(const CloudNode* node) {
    return node->handles.count() > 0 && node->handles[0]->mode == HANDLE_EXPORT;
}

bool attach(CloudNode* node, std::unique_ptr<cBuffer>& handle, intptr_t fileHandle) {
    if (!node->handles.add(handle.get())) return false;
    reinterpret_cast<FileHandle*>(fileHandle)->fh_Arg1 =
        reinterpret_cast<intptr_t>(handle.release());
    return true;
}

// Withdraws a new file's local node that never reached the cloud.
void withdraw(cCloudHandler& h, CloudNode* node) {
    if (h.detachNode(node)) destroyNode(h, node);
}

// Opens an existing object into handle: for input as a reader, for output or
// update as a writer (output empties the content). Returns 0 or the DOS error.
int32_t openExisting(cCloudHandler& h, CloudNode* node, intptr_t action, cBuffer& handle) {
    if (node->isFolder) return ERROR_OBJECT_WRONG_TYPE;
    if (action == ACTION_FINDINPUT && !readable(node) && !node->pending)
        return ERROR_OBJECT_WRONG_TYPE;
    if (action != ACTION_FINDINPUT && isDocument(node)) return ERROR_WRITE_PROTECTED;
    if (busyExporting(node)) return ERROR_OBJECT_IN_USE;
    if ((handle.lock = newLock(h, node, SHARED_LOCK)) == nullptr) return ERROR_OBJECT_IN_USE;
    if (action == ACTION_FINDINPUT) {
        handle.mode =
            node->fileSize == 0 && node->exportLinks.count() > 0 ? HANDLE_EXPORT : HANDLE_READ;
        return 0;
    }
    handle.mode = HANDLE_WRITE;
    if (action != ACTION_FINDOUTPUT) return 0;
    // Output replaces the content: the file is empty from now on.
    int32_t error = preparePending(h, node, 0);
    if (error == 0 && !node->pending->spool->resize(0)) error = writeFailureError(h, errno);
    if (error != 0) {
        releaseLock(h, node, handle.lock);
        handle.lock = nullptr;
        return error;
    }
    markChanged(node);
    return 0;
}

// A new file: a local node with its first (exclusive) lock and empty pending
// content; it reaches the drive at its first commit.
CloudNode* openNew(cCloudHandler& h, TaskCommand& cmd, cBuffer& handle, int32_t& error) {
    CloudNode* node = createLocalNode(h, cmd.arg2, cmd.text, error);
    if (node == nullptr) return nullptr;
    handle.lock = node->locks[0];
    handle.mode = HANDLE_WRITE;
    error = preparePending(h, node, 0);
    if (error == 0) {
        markChanged(node);
        return node;
    }
    releaseLock(h, node, handle.lock);
    handle.lock = nullptr;
    withdraw(h, node);
    return nullptr;
}
} // namespace

void volumeOpen(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = resolveFromLock(h, cmd.arg2, cmd.text).node;
    auto handle = std::make_unique<cBuffer>();
    int32_t error = 0;
    bool created = false;
    if (node != nullptr) {
        error = openExisting(h, node, cmd.arg3, *handle);
    } else if (cmd.arg3 == ACTION_FINDINPUT) {
        error = ERROR_OBJECT_NOT_FOUND;
    } else {
        node = openNew(h, cmd, *handle, error);
        created = node != nullptr;
    }
    if (error == 0 && !attach(node, handle, cmd.arg1)) {
        releaseLock(h, node, handle->lock);
        if (created) withdraw(h, node);
        error = ERROR_NO_FREE_STORE;
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeClose(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr) {
        cmd.result = DOSTRUE;
        return;
    }
    bool writer = handle->mode == HANDLE_WRITE;
    // What a writer changed reaches the drive at close at the latest; the
    // writer learns when it did not.
    int32_t error = writer ? commitNode(h, node) : 0;
    releaseLock(h, node, handle->lock);
    handle->lock = nullptr;
    removeHandle(node, handle);
    if (writer) settleNode(h, node, error);
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeFlush(cCloudHandler& h, TaskCommand& cmd) {
    int32_t error = 0;
    if (cmd.arg1 != 0) {
        auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
        CloudNode* node = handleNode(h, handle);
        if (node != nullptr && handle->mode == HANDLE_WRITE) error = commitNode(h, node);
    } else {
        for (CloudNode* node : h.nodes) {
            int32_t e = commitNode(h, node);
            if (error == 0) error = e;
        }
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeWrite(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    auto length = static_cast<int32_t>(cmd.arg3);
    if (node == nullptr || handle->mode != HANDLE_WRITE) {
        // A handle opened for reading takes no bytes.
        cmd.error = ERROR_WRITE_PROTECTED;
        return;
    }
    if (length <= 0) {
        cmd.error = length < 0 ? ERROR_SEEK_ERROR : 0;
        return;
    }
    // Changing part of a stored file needs the rest of it: fetched first.
    int32_t error = preparePending(h, node, node->fileSize);
    if (error != 0) {
        cmd.error = error;
        return;
    }
    errno = 0;
    if (!node->pending->spool->writeAt(handle->position, reinterpret_cast<const void*>(cmd.arg2),
                                       static_cast<size_t>(length))) {
        cmd.error = writeFailureError(h, errno != 0 ? errno : EIO);
        return;
    }
    handle->position += length;
    markChanged(node);
    cmd.result = length;
}

void volumeCopyDirFh(cCloudHandler& h, TaskCommand& cmd) {
    replyWithNewLock(h, cmd, handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1)), SHARED_LOCK);
}

void volumeFhFromLock(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = nodeOfLock(h, cmd.arg2);
    if (node == nullptr || cmd.arg1 == 0) {
        cmd.result = DOSFALSE;
        cmd.error = ERROR_INVALID_LOCK;
        return;
    }
    int32_t error = 0;
    if (node->isFolder || (!readable(node) && !node->pending))
        error = ERROR_OBJECT_WRONG_TYPE;
    else if (busyExporting(node))
        error = ERROR_OBJECT_IN_USE;
    if (error == 0) {
        auto handle = std::make_unique<cBuffer>();
        handle->mode = HANDLE_READ;
        handle->lock = reinterpret_cast<FileLock*>(cmd.arg2);
        if (!attach(node, handle, cmd.arg1)) error = ERROR_NO_FREE_STORE;
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeParentFh(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1));
    if (node == nullptr) {
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    volumeParentOfNode(h, node, cmd);
}
