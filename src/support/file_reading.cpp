#include "support/file_reading.h"

#include "backend/background_export.h"
#include "platform/requester.h"
#include "support/export_spool.h"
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

// Serves length bytes from handle's position out of its export.
int32_t serveExport(cBuffer* handle, uint8_t* destination, int32_t length, int32_t& error) {
    if (length == 0 || handle->position >= handle->size) return 0;
    auto n = static_cast<size_t>(std::min<int64_t>(length, handle->size - handle->position));
    int64_t got = handle->exported->readAt(handle->position, destination, n);
    if (got < 0) {
        error = ERROR_DISK_NOT_VALIDATED; // the local disk failed it
        return -1;
    }
    handle->position += got;
    return static_cast<int32_t>(got);
}

// Parks cmd on its handle until the export it waits for ends.
void parkOnExport(cCloudHandler& h, const CloudNode* node, TaskCommand& cmd) {
    cmd.parkKey = static_cast<uintptr_t>(cmd.arg1);
    h.waitsFor = "the export of '" + std::string(node->title.c_str()) + "'";
}

// Begins the export of node in the format of link for the handle's reads, on
// a download worker; the reads parked on the handle are woken once it ended.
// False when the back-end exports on the task process only (with h.failure
// None) or it could not begin (h.failure says why).
bool beginExportFor(cCloudHandler& h, cBuffer* handle, const CloudNode* node, const cString& link,
                    bool renewed, TaskCommand& cmd) {
    auto key = static_cast<uintptr_t>(cmd.arg1);
    auto wake = h.wakeHandler;
    std::shared_ptr<BackgroundExport> job = BeginExport(h, node, link, [wake, key] {
        if (wake) wake(key);
    });
    if (!job) return false;
    job->renewed = renewed;
    handle->exporting = std::move(job);
    parkOnExport(h, node, cmd);
    return true;
}

// The first read of a document: its export is had for the handle, from the
// content cache, from a download worker (the command parks meanwhile and runs
// again once it ended) or, when the back-end has none, on the task process.
// True once handle->exported serves the read; false when cmd is answered (an
// error) or parked.
bool exportDocument(cCloudHandler& h, cBuffer* handle, CloudNode* node, TaskCommand& cmd) {
    if (handle->exporting) {
        std::shared_ptr<BackgroundExport> job = handle->exporting;
        {
            std::lock_guard<std::mutex> guard(job->lock);
            if (!job->finished) {
                parkOnExport(h, node, cmd);
                return false;
            }
        }
        handle->exporting.reset();
        bool renew = false;
        handle->exported = TakeExport(h, node, *job, renew);
        if (renew && beginExportFor(h, handle, node, cString(job->url.c_str()), true, cmd))
            return false;
    } else {
        if (node->exportLinks.count() == 0) {
            // An empty stored file reads as empty; nothing to export otherwise.
            if (node->downloadUrl.empty()) {
                cmd.result = -1;
                cmd.error = ERROR_OBJECT_WRONG_TYPE;
            }
            return false;
        }
        // A document named with its export format is read in it without asking;
        // a desktop's first look reads the chosen format, else the first one.
        int32_t length = static_cast<int32_t>(cmd.arg3);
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
        handle->clear();
        const cString& link = node->exportLinks[chosen];
        handle->exported = CachedExport(h, node, link);
        if (!handle->exported) {
            if (beginExportFor(h, handle, node, link, false, cmd)) return false;
            if (h.failure == CloudFailure::None) handle->exported = ExportToDisk(h, node, link);
        }
    }
    if (!handle->exported) {
        cmd.result = -1;
        cmd.error = dosErrorFor(h.failure, CloudUse::Reading);
        return false;
    }
    handle->size = handle->exported->contentLength();
    node->exportSize = handle->size;
    return true;
}
} // namespace

void volumeReadAnswered(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr) return;
    readAnsweredBehind(handle, node, static_cast<uint32_t>(cmd.arg2));
    cmd.result = DOSTRUE;
}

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

    if (!handle->exported && !exportDocument(h, handle, node, cmd)) return;
    int32_t error = 0;
    cmd.result = serveExport(handle, destination, length, error);
    if (cmd.result < 0) cmd.error = error;
}
