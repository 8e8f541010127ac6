/*
 * Closes the handles still open for writing by calling volumeClose directly, without the command
 * relay, and logs each failure before going on to the next.
 */
#include "handler/files_at_shutdown.h"

#include "base/log.h"
#include "handler/command_relay.h"
#include "volume/file_handles.h"

#include <string>
#include <vector>

void CloseWritersAtShutdown(cCloudHandler& h) {
    // Collected first: a close may take a node out of the pool.
    std::vector<cBuffer*> writers;
    for (CloudNode* node : h.nodes)
        for (cBuffer* handle : node->handles)
            if (handle->mode == HANDLE_WRITE) writers.push_back(handle);
    for (cBuffer* handle : writers) {
        CloudNode* node = handleNode(h, handle);
        // Copied before the close, which may remove the node and its title; a handle without a
        // node gets an empty title.
        std::string title = node != nullptr ? node->title.c_str() : "";
        TaskCommand close;
        close.code = TCMD_CLOSE;
        close.arg1 = reinterpret_cast<intptr_t>(handle);
        volumeClose(h, close);
        if (close.result != DOSTRUE)
            LogError("\"%s\" was open for writing when the volume ended and could not be "
                     "uploaded (DOS error %d)",
                     title.c_str(), static_cast<int>(close.error));
    }
}
