/*
 * Keeps content in a local file behind one open descriptor and tracks its size in length_, so
 * reads are bounded without asking the disk. A created file is removed with its object unless
 * kept, while an adopted one stays. Writes and resizes update length_ only after the disk accepted
 * them; no lock guards it.
 */
#include "support/spool_file.h"

#include "base/transfer_all.h"
#include "support/private_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// A title as the start of a file name: '/' and control characters become '_',
// and it is cut to keep the name well within the limits of local file systems.
std::string namePart(const char* title) {
    std::string out;
    for (const char* p = title; *p != 0 && out.size() < 80; ++p)
        out += (*p == '/' || static_cast<unsigned char>(*p) < 0x20) ? '_' : *p;
    // An empty title still gives a name, and a leading dot cannot hide the file: ".x" becomes
    // "_.x".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}
} // namespace

std::unique_ptr<SpoolFile> SpoolFile::create(const std::string& folder, const char* title,
                                             std::string& error) {
    if (!EnsurePrivateFolder(folder, "the cache folder", error)) return nullptr;
    std::string name = folder + "/" + namePart(title) + ".XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, NUL-terminated copy, which then
    // holds the real path.
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back(0);
    int fd = mkstemp(pattern.data()); // mode 0600
    if (fd < 0) {
        error = "cannot make a spool file in " + folder + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<SpoolFile>(new SpoolFile(fd, pattern.data()));
}

std::unique_ptr<SpoolFile> SpoolFile::adopt(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<SpoolFile> file(new SpoolFile(fd, path));
    file->length_ = st.st_size;
    file->kept_ = true;
    return file;
}

bool SpoolFile::moveTo(const std::string& path) {
    // The open descriptor follows the file through a rename; path_ must change too, or the
    // destructor would unlink the old name.
    if (rename(path_.c_str(), path.c_str()) != 0) return false;
    path_ = path;
    return true;
}

SpoolFile::~SpoolFile() {
    close(fd_);
    if (!kept_) unlink(path_.c_str());
}

int64_t SpoolFile::readAt(int64_t offset, void* data, size_t n) const {
    if (offset < 0) return -1;
    if (offset >= length_) return 0;
    // Cut at the end: with length_ 100, offset 90 and n 50, 10 bytes are read.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(length_ - offset))
        n = static_cast<size_t>(length_ - offset);
    return ReadAllAt(fd_, offset, data, n) ? static_cast<int64_t>(n) : -1;
}

bool SpoolFile::writeAt(int64_t offset, const void* data, size_t n) {
    if (offset < 0) return false;
    if (!WriteAllAt(fd_, offset, data, n)) return false;
    if (n > 0 && offset + static_cast<int64_t>(n) > length_)
        length_ = offset + static_cast<int64_t>(n);
    // Writing no bytes does not extend a file, so resize does it.
    if (n == 0 && offset > length_) return resize(offset);
    return true;
}

bool SpoolFile::resize(int64_t length) {
    if (length < 0 || ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
    length_ = length;
    return true;
}
