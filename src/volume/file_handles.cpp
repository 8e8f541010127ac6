#include "volume/file_handles.h"

#include "volume/failure_codes.h"
#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/remote_changes.h"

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

bool busyForInput(const CloudNode* node) {
    return node->handles.count() > 0 && node->handles[0]->mode != HANDLE_READ;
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
} // namespace

void volumeOpen(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = resolveFromLock(h, cmd.arg2, cmd.text).node;
    auto handle = std::make_unique<cBuffer>();
    int32_t error = 0;
    if (node != nullptr) {
        if (node->isFolder)
            error = ERROR_OBJECT_WRONG_TYPE;
        else if (cmd.arg3 != ACTION_FINDINPUT)
            error = ERROR_WRITE_PROTECTED;
        else if (!readable(node))
            error = ERROR_OBJECT_WRONG_TYPE;
        else if (busyForInput(node))
            error = ERROR_OBJECT_IN_USE;
        else if ((handle->lock = newLock(h, node, SHARED_LOCK)) == nullptr)
            error = ERROR_OBJECT_IN_USE;
        else
            handle->mode =
                node->fileSize == 0 && node->exportLinks.count() > 0 ? HANDLE_EXPORT : HANDLE_READ;
        handle->pinnedVersion = contentVersion(node);
    } else if (cmd.arg3 == ACTION_FINDINPUT) {
        error = ERROR_OBJECT_NOT_FOUND;
    } else if (cmd.arg3 == ACTION_FINDUPDATE) {
        error = ERROR_WRITE_PROTECTED;
    } else {
        node = createLocalNode(h, cmd.arg2, cmd.text, error);
        if (node != nullptr) {
            handle->lock = node->locks[0];
            handle->mode = HANDLE_WRITE;
        }
    }
    if (error == 0 && !attach(node, handle, cmd.arg1)) {
        releaseLock(h, node, handle->lock);
        if (cmd.arg3 == ACTION_FINDOUTPUT) withdraw(h, node);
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
    int32_t error = 0;
    bool withdrawNode = false;
    if (handle->mode == HANDLE_WRITE) {
        // A new file reaches the cloud at close: its entry (also when nothing was
        // written) and its content. Either failure is reported to the writer.
        if (node->id.empty()) {
            if (!h.createEntry(node) || node->id.empty()) {
                error = dosErrorFor(h.failure, CloudUse::Changing);
                withdrawNode = true;
            } else {
                h.reindexNode(node);
            }
        }
        if (error == 0 && handle->size != 0) {
            handle->position = 0;
            if (!h.upload(node, handle)) error = dosErrorFor(h.failure, CloudUse::Changing);
        }
    }
    releaseLock(h, node, handle->lock);
    handle->lock = nullptr;
    removeHandle(node, handle);
    if (withdrawNode && node->locks.count() == 0 && node->handles.count() == 0) withdraw(h, node);
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeSeek(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr) {
        cmd.result = -1;
        cmd.error = ERROR_SEEK_ERROR;
        return;
    }
    int64_t length = node->fileSize != 0 ? node->fileSize : handle->size;
    if (length > INT32_MAX) length = INT32_MAX;
    if (length == 0) {
        cmd.result = -1;
        cmd.error = ERROR_SEEK_ERROR;
        return;
    }
    if (handle->mode == HANDLE_WRITE) {
        cmd.result = handle->size;
        return;
    }
    cmd.result = handle->position;
    int64_t offset = static_cast<int32_t>(cmd.arg2);
    int64_t position = handle->position;
    switch (static_cast<int32_t>(cmd.arg3)) {
    case OFFSET_BEGINNING:
        position = offset;
        break;
    case OFFSET_CURRENT:
        position += offset;
        break;
    case OFFSET_END:
        position = length + offset;
        break;
    default:
        break;
    }
    if (position < 0) position = 0;
    if (position > length) position = length;
    handle->position = static_cast<int32_t>(position);
}

void volumeWrite(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr || handle->mode != HANDLE_WRITE) {
        // A handle opened for reading takes no bytes.
        cmd.error = ERROR_WRITE_PROTECTED;
        return;
    }
    if (node->id.empty()) {
        if (!h.createEntry(node) || node->id.empty()) {
            cmd.error = dosErrorFor(h.failure, CloudUse::Changing);
            return;
        }
        h.reindexNode(node);
    }
    int32_t length = static_cast<int32_t>(cmd.arg3);
    if (length < 0 || static_cast<int64_t>(handle->size) + length > INT32_MAX) {
        cmd.error = ERROR_DISK_FULL;
        return;
    }
    if (!handle->write(reinterpret_cast<const void*>(cmd.arg2), static_cast<uint32_t>(length))) {
        cmd.error = ERROR_DISK_FULL;
        return;
    }
    handle->size += length;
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
    if (node->isFolder || !readable(node))
        error = ERROR_OBJECT_WRONG_TYPE;
    else if (busyForInput(node))
        error = ERROR_OBJECT_IN_USE;
    if (error == 0) {
        auto handle = std::make_unique<cBuffer>();
        handle->mode = HANDLE_READ;
        handle->pinnedVersion = contentVersion(node);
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
