#include "support/file_reading.h"

#include "platform/requester.h"
#include "support/content_cache.h"
#include "support/stored_reads.h"
#include "volume/failure_codes.h"
#include "volume/file_handles.h"
#include "volume/pending_content.h"

#include <algorithm>
#include <cstring>
#include <string>

const char* exportLabel(const cString& link) {
    const char* found = std::strstr(link.c_str(), "exportFormat=");
    return found == nullptr ? "" : found + std::strlen("exportFormat=");
}

std::vector<std::string> exportButtons(const CloudNode& node) {
    std::vector<std::string> buttons;
    for (const cString& link : node.exportLinks) buttons.emplace_back(exportLabel(link));
    return buttons;
}

namespace {
// Programs that look at the start of many documents (to pick an icon or a
// viewer): their first look is served without asking for the format.
bool firstLookWithoutAsking(const Task* sender, int32_t length, int32_t blockSize) {
    const char* name = TaskName(sender);
    if (std::strcmp(name, "Workbench") == 0) return length == 480;
    if (std::strcmp(name, "dopus_function") == 0) return length == 4 || length == 512;
    if (std::strncmp(name, "Ambient Thread", std::strlen("Ambient Thread")) == 0)
        return length == blockSize;
    return false;
}

// The content cache's version of node's export in the format of link: the
// format, the document's date (a document has no checksum) and its title,
// which an export may carry.
std::string exportVersion(const CloudNode* node, const cString& link) {
    return std::string("export ") + exportLabel(link) + " " + node->modifiedDate.c_str() + " " +
           node->title.c_str();
}

// Node's export in the format of link into handle (from its start, size set):
// from the content cache when it holds this version in that format, else
// from the drive, and then kept there. False when the download failed.
bool exportInto(cCloudHandler& h, CloudNode* node, const cString& link, cBuffer* handle) {
    ContentCache* cache = h.contentCache.get();
    std::string version = exportVersion(node, link);
    std::vector<uint8_t> piece(kChunkSize);
    if (CacheEntry* held = cache ? cache->acquireWhole(node->id.c_str(), version) : nullptr) {
        bool whole = true;
        for (int64_t at = 0; whole && at < held->size(); at += kChunkSize) {
            auto n = static_cast<uint32_t>(std::min<int64_t>(kChunkSize, held->size() - at));
            whole = held->read(at, piece.data(), n) && handle->write(piece.data(), n);
        }
        cache->release(held);
        if (whole) {
            handle->size = handle->position;
            return true;
        }
        handle->clear();
    }
    if (!h.downloadToBuffer(link, node, handle)) return false;
    if (CacheEntry* kept =
            cache ? cache->acquire(node->id.c_str(), version, handle->size) : nullptr) {
        for (int64_t at = 0; at < handle->size; at += kChunkSize) {
            auto n = static_cast<size_t>(std::min<int64_t>(kChunkSize, handle->size - at));
            if (handle->readAt(at, piece.data(), n) != static_cast<int64_t>(n) ||
                !kept->store(at, piece.data(), n))
                break;
        }
        cache->release(kept);
    }
    return true;
}

int32_t serveFromHandle(cBuffer* handle, uint8_t* destination, int32_t length) {
    if (static_cast<int64_t>(handle->position) + length <= handle->size) {
        if (length == 0) return 0;
        return static_cast<int32_t>(handle->read(destination, static_cast<uint32_t>(length)));
    }
    if (handle->position >= handle->size) return 0;
    return static_cast<int32_t>(
        handle->read(destination, static_cast<uint32_t>(handle->size - handle->position)));
}
} // namespace

void volumeRead(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    auto* destination = reinterpret_cast<uint8_t*>(cmd.arg2);
    int32_t length = static_cast<int32_t>(cmd.arg3);
    if (node == nullptr) {
        cmd.result = -1;
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    if (length < 0) return;
    if (cutUnder(node, handle)) {
        // Another handle cut the content under this reader: its next bytes are
        // gone, and an end of file here would be a lie.
        cmd.result = -1;
        cmd.error = ERROR_OBJECT_IN_USE;
        return;
    }

    if (node->pending) {
        // Content being changed is read from where it is held.
        int64_t got = readPending(node, handle->position, destination, length);
        if (got < 0) {
            cmd.result = -1;
            return;
        }
        handle->position += got;
        cmd.result = got;
        return;
    }

    if (node->fileSize != 0) {
        readStoredFile(h, handle, node, cmd);
        return;
    }

    if (handle->size == 0) {
        if (node->exportLinks.count() == 0) {
            // An empty stored file reads as empty; nothing to export otherwise.
            if (!node->downloadUrl.empty()) return;
            cmd.result = -1;
            cmd.error = ERROR_OBJECT_WRONG_TYPE;
            return;
        }
        // A document named with its export format is read in it without asking;
        // a desktop's first look reads the chosen format, else the first one.
        uint32_t chosen = node->exportChoice >= 0 ? static_cast<uint32_t>(node->exportChoice) : 0;
        bool ask =
            !(handle->position == 0 && firstLookWithoutAsking(cmd.sender, length, h.blockSize));
        if (ask && node->exportChoice < 0 && node->exportLinks.count() > 1) {
            std::vector<std::string> buttons = exportButtons(*node);
            LONG r =
                ShowRequester({"Export file", "Please choose the desired export format", buttons});
            chosen = static_cast<uint32_t>(ButtonIndex(r, node->exportLinks.count()));
        }
        // A failed export leaves the handle empty (no error body stays behind),
        // so that the next read exports afresh from position 0.
        if (!exportInto(h, node, node->exportLinks[chosen], handle)) {
            handle->clear();
            cmd.result = -1;
            cmd.error = dosErrorFor(h.failure, CloudUse::Reading);
            return;
        }
        handle->position = 0;
        node->exportSize = handle->size;
    }
    cmd.result = serveFromHandle(handle, destination, length);
}
