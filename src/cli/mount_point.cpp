/*
 * Finds out before a mount whether FUSE and the chosen folder can be used, and reads the kernel's
 * mount table. ReadMountInfo fetches the table once as text, and the functions that search it take
 * that text as an argument, so several questions can be put to the same state. The two problem
 * checks stop at the first obstacle and return its reason, with an empty string meaning that none
 * was found.
 */
#include "cli/mount_point.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// mountinfo writes space, tab, line feed and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte. For \040 the sum is 0*64 +
        // 4*8 + 0 = 32, a space. A backslash with fewer than three characters after it is copied
        // as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool isEmptyFolder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return true; // the mount reports what it cannot read
    bool empty = true;
    while (dirent* entry = readdir(dir)) {
        // Even an empty folder lists these two entries, so they don't count.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

bool executableInPath(const char* name) {
    const char* path = std::getenv("PATH");
    // The two system folders are added at the end, so the program is found there even when PATH is
    // unset or lacks them.
    std::string folders = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
    std::stringstream in(folders);
    std::string folder;
    while (std::getline(in, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}
} // namespace

bool IsMountPoint(const std::string& path, const std::string& mountInfo) {
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The mount point is the fifth field. It is unescaped before the comparison, so
        // /mnt/my\040drive matches the path "/mnt/my drive".
        if (fields >> id >> parent >> device >> root >> mountPoint && unescape(mountPoint) == path)
            return true;
    }
    return false;
}

std::vector<std::string> CirrusvolMounts(const std::string& mountInfo, unsigned uid) {
    std::vector<std::string> out;
    std::istringstream lines(mountInfo);
    std::string line;
    // Compared with whole options below, not searched for as a substring: user_id=100 must not
    // match user_id=1000.
    const std::string owner = "user_id=" + std::to_string(uid);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, word;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        // Optional fields end at "-"; then the type, the source and the super options.
        while (fields >> word && word != "-") {
        }
        std::string type, source, superOptions;
        // A line without the "-" has been read to its end by now, so this read fails and the line
        // is skipped.
        if (!(fields >> type >> source >> superOptions) || type != "fuse.cirrusvol") continue;
        std::istringstream options(superOptions);
        std::string option;
        bool mine = false;
        while (std::getline(options, option, ','))
            if (option == owner) mine = true;
        if (mine) out.push_back(unescape(mountPoint));
    }
    return out;
}

std::string MountPointProblem(const std::string& path, bool nonempty,
                              const std::string& mountInfo) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Kept at once, since building the messages below may change errno.
        int e = errno;
        if (e == ENOTCONN)
            return path +
                   " is still mounted, but the mount's process has ended: run "
                   "`fusermount3 -u " +
                   path + "` first";
        if (e == ENOENT)
            return path + " does not exist: make the folder first (mkdir -p " + path + ")";
        if (e == EACCES) return "you may not reach " + path + ": " + std::strerror(e);
        return "cannot use " + path + ": " + std::strerror(e);
    }
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder: mount on an empty folder";
    // Asked before the test for emptiness: a drive already mounted here would otherwise be
    // reported as a folder with files in it.
    if (IsMountPoint(path, mountInfo))
        return path + " is already a mount point: unmount it first (fusermount3 -u " + path + ")";
    // Root may mount anywhere, so only other users need the write permission.
    if (geteuid() != 0 && access(path.c_str(), W_OK) != 0)
        return "you may not mount on " + path + ": mounting needs write permission on the folder";
    if (!nonempty && !isEmptyFolder(path))
        return path + " is not empty: choose an empty folder, or add -o nonempty to hide its "
                      "files while the drive is mounted";
    return "";
}

// Root mounts by opening the device itself, so that is tried here. Other users mount through the
// helper fusermount3, so for them it is enough that the device exists and the helper can be found.
std::string FuseProblem() {
    if (access("/dev/fuse", F_OK) != 0)
        return "/dev/fuse is missing: load the kernel module (sudo modprobe fuse), or in a "
               "container pass the device in";
    if (geteuid() == 0) {
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        close(fd);
        return "";
    }
    if (!executableInPath("fusermount3"))
        return "fusermount3 is missing: install the fuse3 package";
    return "";
}

std::string ReadMountInfo() {
    std::ifstream in("/proc/self/mountinfo");
    // Files under /proc don't tell their size beforehand, so the text is read up to its end.
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
