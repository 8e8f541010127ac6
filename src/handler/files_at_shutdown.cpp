#include "handler/files_at_shutdown.h"

#include "backend/settings.h"
#include "handler/command_relay.h"
#include "platform/assigns.h"
#include "support/local_files.h"
#include "volume/file_handles.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {
// A local file name for title: no path separators, never empty, and no file of
// that name in the unsaved folder yet. Returns the AmigaOS path.
std::string freeUnsavedPath(const std::string& title) {
    std::string name = title.empty() ? "untitled" : title;
    for (char& c : name)
        if (c == '/' || c == ':' || c == '\0') c = '_';
    if (name == "." || name == "..") name = "untitled";
    std::string folder = SettingsPath(kUnsavedFolderName);
    std::string candidate = folder + "/" + name;
    for (int n = 1; std::filesystem::exists(HostPath(candidate.c_str())); ++n)
        candidate = folder + "/" + name + "." + std::to_string(n);
    return candidate;
}

// Copies the handle's bytes into a new file of the unsaved folder; its AmigaOS
// path, or "" when there is nothing to keep or the copy failed. The handle's
// position is left as it was.
std::string keepBytes(cBuffer& handle, const std::string& title) {
    if (handle.size <= 0) return "";
    std::error_code ec;
    std::filesystem::create_directories(HostPath(SettingsPath(kUnsavedFolderName).c_str()), ec);
    std::string path = freeUnsavedPath(title);
    cFileWriter writer;
    writer.open(path.c_str());
    if (!writer.isOpen()) return "";
    int32_t position = handle.position;
    handle.position = 0;
    std::vector<char> piece(kChunkSize);
    bool complete = true;
    while (complete) {
        uint32_t n = handle.read(piece.data(), kChunkSize);
        if (n == 0) break;
        complete = writer.write(piece.data(), n) == n;
    }
    handle.position = position;
    writer.close();
    if (complete) return path;
    std::filesystem::remove(HostPath(path.c_str()), ec);
    return "";
}
} // namespace

void CloseWritersAtShutdown(cCloudHandler& h) {
    // Collected first: a close may take a node out of the pool.
    std::vector<cBuffer*> writers;
    for (CloudNode* node : h.nodes)
        for (cBuffer* handle : node->handles)
            if (handle->mode == HANDLE_WRITE) writers.push_back(handle);
    for (cBuffer* handle : writers) {
        CloudNode* node = handleNode(h, handle);
        std::string title = node != nullptr ? node->title.c_str() : "";
        int32_t size = handle->size;
        std::string kept = keepBytes(*handle, title);
        TaskCommand close;
        close.code = TCMD_CLOSE;
        close.arg1 = reinterpret_cast<intptr_t>(handle);
        volumeClose(h, close);
        if (close.result == DOSTRUE) {
            std::error_code ec;
            if (!kept.empty()) std::filesystem::remove(HostPath(kept.c_str()), ec);
            continue;
        }
        if (!kept.empty())
            std::fprintf(stderr,
                         "cirrusvol: \"%s\" was open for writing when the volume ended and could "
                         "not be uploaded (DOS error %d); its %d bytes are kept in %s\n",
                         title.c_str(), static_cast<int>(close.error), static_cast<int>(size),
                         HostPath(kept.c_str()).c_str());
        else
            std::fprintf(stderr,
                         "cirrusvol: \"%s\" was open for writing when the volume ended and could "
                         "not be uploaded (DOS error %d); its %d bytes could not be kept\n",
                         title.c_str(), static_cast<int>(close.error), static_cast<int>(size));
    }
}
