#pragma once
// Spool files: the content of a file being written, held on the local disk in
// the cache folder rather than in memory, and read from there when it is
// uploaded; and the export of a document, written as it arrives and read from
// there. Task process only (or the one thread that runs a request into it).
#include "backend/content_source.h"

#include <memory>
#include <string>

class SpoolFile : public ContentSource, public ContentSink {
  public:
    // Makes a new, empty spool file in folder (made when missing, readable by its
    // owner only), with a unique name that begins with title. None, with the
    // reason in error, when the file cannot be made.
    static std::unique_ptr<SpoolFile> create(const std::string& folder, const char* title,
                                             std::string& error);
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    // Closes the file; removes it unless it was kept.
    ~SpoolFile() override;

    int64_t contentLength() const override { return length_; }
    int64_t readAt(int64_t offset, void* data, size_t n) const override;
    // Stores n bytes at offset, extending the file (with zero bytes between its
    // end and offset). False when the disk refuses them.
    bool writeAt(int64_t offset, const void* data, size_t n);
    // Cuts the file to length bytes or extends it with zero bytes.
    bool resize(int64_t length);
    // As a sink: appended at the end.
    int64_t sinkLength() const override { return length_; }
    bool append(const void* data, size_t n) override { return writeAt(length_, data, n); }
    bool cutTo(int64_t length) override { return resize(length); }
    // Takes over the file at path (a queued upload's data left by an earlier
    // mount); none when it cannot be opened. It is kept unless discarded.
    static std::unique_ptr<SpoolFile> adopt(const std::string& path);
    // Moves the file to path (on the same disk); false when it cannot.
    bool moveTo(const std::string& path);
    // The file stays on disk when the object goes, or not.
    void keep() { kept_ = true; }
    void discard() { kept_ = false; }
    const std::string& path() const { return path_; }

  private:
    SpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    int64_t length_ = 0;
    bool kept_ = false;
};
