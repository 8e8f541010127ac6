#include "volume/file_positions.h"

#include "volume/file_handles.h"
#include "volume/pending_content.h"
#include "volume/write_back.h"

#include <algorithm>
#include <cerrno>

namespace {
// The length a handle works within: the pending content's, else the stored
// size, else (a document) the export held in the handle.
int64_t handleLength(const CloudNode* node, const cBuffer* handle) {
    if (node->pending || node->fileSize != 0) return contentLength(node);
    return handle->size;
}

// The position offset names under mode, from the handle's position and length;
// false for a mode that is none of the three.
bool target(int64_t offset, intptr_t mode, int64_t position, int64_t length, int64_t& out) {
    switch (static_cast<int32_t>(mode)) {
    case OFFSET_BEGINNING:
        out = offset;
        return true;
    case OFFSET_CURRENT:
        out = position + offset;
        return true;
    case OFFSET_END:
        out = length + offset;
        return true;
    default:
        return false;
    }
}

// Cuts or extends the content of a writer's node to size bytes; a position
// past the new end moves to it. Returns 0 or the DOS error.
int32_t resizeContent(cCloudHandler& h, CloudNode* node, cBuffer* handle, int64_t size) {
    if (handle->mode != HANDLE_WRITE) return ERROR_WRITE_PROTECTED;
    if (size < 0) return ERROR_SEEK_ERROR;
    if (!node->pending && size == node->fileSize) return 0; // nothing changes
    int64_t before = contentLength(node);
    bool cut = size < before;
    int32_t error = preparePending(h, node, size);
    if (error != 0) return error;
    errno = 0;
    if (!node->pending->spool->resize(size)) return writeFailureError(h, errno != 0 ? errno : EIO);
    markChanged(node);
    if (writeBackOn(h)) contentChanged(h, node, std::min(before, size), size);
    if (cut) {
        node->cuts++;
        handle->cutsSeen = node->cuts;
    }
    handle->position = std::min(handle->position, size);
    return 0;
}

// The 64-bit value whose address a packet carries.
int64_t* quadAt(intptr_t address) {
    return reinterpret_cast<int64_t*>(address);
}

void answer(TaskCommand& cmd, int32_t error) {
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}
} // namespace

void volumeSeek(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    cmd.result = -1;
    if (node == nullptr) {
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    // The bounds are the content's; the 32-bit answer sees at most the largest
    // 32-bit value.
    int64_t length = handleLength(node, handle);
    int64_t position = 0;
    if (!target(static_cast<int32_t>(cmd.arg2), cmd.arg3, handle->position, length, position) ||
        position < 0 || position > length) {
        cmd.error = ERROR_SEEK_ERROR;
        return;
    }
    cmd.result = std::min<int64_t>(handle->position, INT32_MAX);
    handle->position = position;
    handle->cutsSeen = node->cuts;
}

void volumeSetFileSize(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    int64_t size = 0;
    int32_t error = ERROR_SEEK_ERROR;
    if (node != nullptr && target(static_cast<int32_t>(cmd.arg2), cmd.arg3, handle->position,
                                  handleLength(node, handle), size))
        error = resizeContent(h, node, handle, size);
    cmd.error = error;
    cmd.result = error == 0 ? std::min<int64_t>(size, INT32_MAX) : -1;
}

void volumeChangePosition64(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    int64_t position = 0;
    if (node == nullptr || cmd.arg2 == 0 ||
        !target(*quadAt(cmd.arg2), cmd.arg3, handle->position, handleLength(node, handle),
                position) ||
        position < 0 || position > handleLength(node, handle))
        return answer(cmd, ERROR_SEEK_ERROR);
    handle->position = position;
    handle->cutsSeen = node->cuts;
    answer(cmd, 0);
}

void volumeGetPosition64(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    if (handleNode(h, handle) == nullptr || cmd.arg2 == 0) return answer(cmd, ERROR_SEEK_ERROR);
    *quadAt(cmd.arg2) = handle->position;
    answer(cmd, 0);
}

void volumeChangeSize64(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    int64_t size = 0;
    if (node == nullptr || cmd.arg2 == 0 ||
        !target(*quadAt(cmd.arg2), cmd.arg3, handle->position, handleLength(node, handle), size))
        return answer(cmd, ERROR_SEEK_ERROR);
    answer(cmd, resizeContent(h, node, handle, size));
}

void volumeGetSize64(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr || cmd.arg2 == 0) return answer(cmd, ERROR_SEEK_ERROR);
    *quadAt(cmd.arg2) = handleLength(node, handle);
    answer(cmd, 0);
}
