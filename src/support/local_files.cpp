/*
 * Loads a file by opening it once to measure and again to read, and wraps a C stream for output
 * that closes itself.
 */
#include "support/local_files.h"

#include "platform/assigns.h"

#include <cstdlib>

bool readWholeFile(const char* path, char** text, uint32_t* size) {
    *size = 0;
    FILE* file = OpenFile(path, "rb");
    if (file != nullptr) {
        if (std::fseek(file, 0, SEEK_END) == 0) {
            // A failed ftell returns -1, which becomes size 0 and is refused below.
            long end = std::ftell(file);
            *size = end > 0 ? static_cast<uint32_t>(end) : 0;
        }
        std::fclose(file);
    }
    if (*size <= 1) return false;
    file = OpenFile(path, "rb");
    if (file == nullptr) return false;
    // The extra byte holds the terminating NUL and is not counted in size.
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(*size) + 1));
    if (block == nullptr) {
        std::fclose(file);
        return false;
    }
    *text = block;
    block[*size] = 0;
    size_t got = std::fread(block, 1, *size, file);
    std::fclose(file);
    return got == *size;
}

void cFileWriter::open(const char* path) {
    // Closing first keeps a reopened writer from losing its earlier stream.
    close();
    file_ = OpenFile(path, "wb");
}

size_t cFileWriter::write(const void* data, size_t length) {
    return file_ == nullptr ? 0 : std::fwrite(data, 1, length, file_);
}

void cFileWriter::close() {
    if (file_ != nullptr) std::fclose(file_);
    // Clearing the pointer makes a second close, or the destructor's, do nothing.
    file_ = nullptr;
}
