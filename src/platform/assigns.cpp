/*
 * Keeps one process-wide table from assign names to host folders, compared without regard to case
 * and guarded by a mutex. OpenFile passes its argument through HostPath before it touches the
 * host's file system.
 */
#include "platform/assigns.h"

#include <fcntl.h>
#include <map>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
std::mutex assignLock;
std::map<std::string, std::string, CaseLess> assigns;
} // namespace

void SetAssign(const char* name, const std::string& hostFolder) {
    std::lock_guard<std::mutex> guard(assignLock);
    assigns[name] = hostFolder;
}

std::string HostPath(const char* amigaPath) {
    std::string path = amigaPath;
    if (path.find(':') == std::string::npos) return path;
    std::lock_guard<std::mutex> guard(assignLock);
    // The longest assign that prefixes the path wins, so that "Devs:Cloud" can
    // stand for a folder of its own beside "Devs".
    const std::string* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [name, folder] : assigns) {
        // "Devs" is compared as "Devs:", while "Devs:Cloud" already holds a colon and stays as it
        // is.
        std::string key = name.find(':') == std::string::npos ? name + ":" : name;
        if (path.size() < key.size() || strncasecmp(path.c_str(), key.c_str(), key.size()) != 0)
            continue;
        // A prefix counts only at the end of a component: "Devs:Cloud" matches "Devs:Cloud/x" but
        // not "Devs:Cloudy".
        bool boundary = key.back() == ':' || path.size() == key.size() || path[key.size()] == '/';
        if (boundary && key.size() > bestLength) best = &folder, bestLength = key.size();
    }
    if (best == nullptr) return path;
    std::string rest = path.substr(bestLength);
    // Under "Devs:Cloud" the path "Devs:Cloud/x" leaves "/x"; the slash goes, as the join below
    // adds one where the folder lacks it.
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string folder = *best;
    if (!folder.empty() && folder.back() != '/' && !rest.empty()) folder += '/';
    return folder + rest;
}

FILE* OpenFile(const char* amigaPath, const char* mode) {
    std::string path = HostPath(amigaPath);
    if (mode[0] == 'r') return std::fopen(path.c_str(), mode);
    int flags = O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    ::fchmod(fd, 0600);
    FILE* file = ::fdopen(fd, mode);
    // Without a stream nothing else owns the descriptor.
    if (file == nullptr) ::close(fd);
    return file;
}
