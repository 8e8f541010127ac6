/*
 * Creates the folder if needed, then tests what is at the path step by step, stopping at the first
 * failure with its reason in error.
 */
#include "support/private_folder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

bool EnsurePrivateFolder(const std::string& path, const std::string& what, std::string& error) {
    std::error_code ec;
    std::filesystem::path folder(path);
    // The result in ec is not examined: if a parent is still missing, the mkdir below fails and
    // reports it.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing entry is no failure here, but mkdir leaves its mode unchanged, so the checks
    // below apply to old and new folders alike.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot use " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = what + " " + path + " is not a folder";
        return false;
    }
    // Ownership matters apart from the mode, since an owner can change the mode at will.
    if (st.st_uid != ::geteuid()) {
        error = what + " " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "): its files would be open to that user; use a folder of your own";
        return false;
    }
    // Only write bits count: 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        error = what + " " + path + " may be written by other users (mode " + mode +
                "): make it yours alone with chmod 700 " + path;
        return false;
    }
    return true;
}
