#pragma once
// cBuffer: a byte store of 65536-byte chunks, so growing it never moves bytes.
// It is also the file-handle record: `mode`, `lock` and the 64-bit `position`
// belong to the open file. Used by the task process only.
#include "backend/content_source.h"
#include "base/carray.h"
#include "platform/dos_records.h"
#include "support/content_cache.h"

#include <cstdint>
#include <memory>

#include <string>

class ReadAhead;
struct BackgroundDownload;
struct BackgroundExport;
class TransferProgress;

constexpr uint32_t kChunkSize = 65536;

// File-handle modes.
constexpr int32_t HANDLE_READ = 0;
constexpr int32_t HANDLE_EXPORT = 1;
// Reading and writing: a new file, or an existing one opened for output or update.
constexpr int32_t HANDLE_WRITE = 2;

class cBuffer : public ContentSource {
  public:
    cBuffer();
    cBuffer(const cBuffer&) = delete;
    cBuffer& operator=(const cBuffer&) = delete;
    ~cBuffer() override;

    // Stores n bytes at position and advances it; the owner sets size. False when
    // a chunk cannot be had (the pieces stored before stay).
    bool write(const void* data, uint32_t n);
    // Copies up to n bytes from position (never past size) and advances position.
    // Returns the bytes copied.
    uint32_t read(void* data, uint32_t n);
    // Frees every chunk and the export (abandoning one on its way); size and
    // position become 0.
    void clear();

    // As a source: the bytes 0 to size - 1, whatever the position.
    int64_t contentLength() const override { return size; }
    int64_t readAt(int64_t offset, void* data, size_t n) const override;

    int32_t mode = HANDLE_READ;
    cArray<uint8_t*> chunks;
    int64_t size = 0;
    int64_t position = 0;
    FileLock* lock = nullptr; // the lock the handle holds; owned by its node
    // A document's export, whole, on the local disk (support/export_spool.h):
    // made by the first read; size is its length from then on. Goes with
    // clear().
    std::unique_ptr<ContentSource> exported;
    // A document's export on its way (backend/background_export.h), begun by
    // the first read, which waits (parked) until it ended; shared with the
    // worker. clear() abandons it.
    std::shared_ptr<BackgroundExport> exporting;
    // A stored file's read-ahead, made by the first read; ends with the handle.
    std::unique_ptr<ReadAhead> readAhead;
    // The bytes this handle's reads took from the network so far, and their
    // progress lines (of a download of the whole file's size); made by the
    // first read that downloads.
    int64_t downloaded = 0;
    std::unique_ptr<TransferProgress> downloadProgress;
    // A small stored file's whole content, fetched on a download worker
    // (backend/background_download.h) by the first read that the content cache
    // cannot serve; its bytes then serve every read. Shared with the worker.
    std::shared_ptr<BackgroundDownload> download;
    // A stored file's entry in the content cache (of the version the handle
    // reads), taken by the first read; released when the handle goes.
    CacheHold cached;
    // A read handle's hold on the content it serves (volume/remote_changes.h):
    // the content version it reads, the ranged downloads served so far, and
    // whether the drive's content moved on after the first of them.
    std::string pinnedVersion;
    uint32_t downloads = 0;
    bool stale = false;
    // The drive serves this version with another length than the size it
    // lists for it: the handle's reads fail (EIO) rather than guess.
    bool misstated = false;
    // A read of a stored file came on this handle (volume/reading_programs.h).
    bool readFrom = false;
    // Opened with a host mode (volume/file_handles.h): shares as POSIX does.
    bool posix = false;
    // The node's content cuts this handle knows of (CloudNode::cuts).
    uint32_t cutsSeen = 0;
    // A flush of this handle waits for the file's queued upload (write-back):
    // set while it is parked (volume/write_back.h).
    bool syncing = false;
};
