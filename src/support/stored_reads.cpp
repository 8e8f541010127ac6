#include "support/stored_reads.h"

#include "backend/read_ahead.h"

namespace {
void rangedDownload(cCloudHandler& h, cBuffer* handle, CloudNode* node, uint8_t* destination,
                    int32_t length, TaskCommand& cmd) {
    int64_t amount = length;
    if (handle->position + amount > node->fileSize) amount = node->fileSize - handle->position;
    int32_t received = 0;
    if (!h.downloadRange(node->downloadUrl, handle->position, static_cast<int32_t>(amount),
                         destination, &received)) {
        cmd.result = -1;
        return;
    }
    handle->position += received;
    cmd.result = received;
}

// After a 401: a renewed token for the read-ahead, once per failure; false
// when the 401 stands.
bool renewFor(cCloudHandler& h, ReadAhead& readAhead, const ReadAhead::Outcome& failure) {
    if (failure.httpStatus != 401 || failure.renewedAlready || !h.http.renewal()) return false;
    std::string line = h.http.renewal()();
    if (line.empty()) return false;
    readAhead.setBearer(line);
    return true;
}
} // namespace

void readStoredFile(cCloudHandler& h, cBuffer* handle, CloudNode* node, TaskCommand& cmd) {
    auto* destination = reinterpret_cast<uint8_t*>(cmd.arg2);
    int32_t length = static_cast<int32_t>(cmd.arg3);
    // Reads work within the first 2 GiB: the position is 32 bits wide.
    if (length == 0 || handle->position >= node->fileSize) return;
    uintptr_t key = static_cast<uintptr_t>(cmd.arg1);
    if (!handle->readAhead) {
        handle->readAhead = h.openReadAhead(node, [&h, key] {
            if (h.wakeHandler) h.wakeHandler(key);
        });
    }
    if (!handle->readAhead) {
        rangedDownload(h, handle, node, destination, length, cmd);
        return;
    }
    ReadAhead& readAhead = *handle->readAhead;
    ReadAhead::Outcome o =
        readAhead.read(handle->position, static_cast<uint32_t>(length), destination);
    if (o.status == ReadAhead::Status::Failed && renewFor(h, readAhead, o))
        o = readAhead.read(handle->position, static_cast<uint32_t>(length), destination);
    switch (o.status) {
    case ReadAhead::Status::Done:
        handle->position += static_cast<int32_t>(o.bytes);
        cmd.result = o.bytes;
        break;
    case ReadAhead::Status::Waiting:
        cmd.parkKey = key;
        break;
    case ReadAhead::Status::Failed:
        cmd.result = -1;
        break;
    }
}
