#pragma once
// Whole-file reading and file writing on AmigaOS paths (through the host's
// assigns). Task process only.
#include <cstdint>
#include <cstdio>

// Reads the file whole into a malloc'ed, NUL-terminated block handed to the
// caller (released with free). size receives the file's size. False for a
// missing or unreadable file or one of 0 or 1 bytes (text is then not set), or a
// short read (text is set).
bool readWholeFile(const char* path, char** text, uint32_t* size);

// One output file, created or emptied at open; readable and writable by its
// owner only.
class cFileWriter {
  public:
    cFileWriter() = default;
    cFileWriter(const cFileWriter&) = delete;
    cFileWriter& operator=(const cFileWriter&) = delete;
    ~cFileWriter() { close(); }
    void open(const char* path);
    bool isOpen() const { return file_ != nullptr; }
    // The count written; 0 without a file.
    size_t write(const void* data, size_t length);
    void close();

  private:
    FILE* file_ = nullptr;
};
