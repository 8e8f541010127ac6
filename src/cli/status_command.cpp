/*
 * Finds which mount a command means, asks it over its status socket and prints the reply.
 * RunStatusCommand gathers the mount table, the uid and the folders into a StatusLookup and passes
 * it to AskMount, which gets the mount from ChooseMount and derives the socket's name from it. The
 * two inner functions take what they search as arguments and report failures as text, so only the
 * outermost one prints.
 */
#include "cli/status_command.h"

#include "cli/mount_point.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
std::string listed(const std::vector<std::string>& mounts) {
    std::string out;
    for (const std::string& m : mounts) out += (out.empty() ? "" : ", ") + m;
    return out;
}

// True when path is mount or lies below it.
bool within(const std::string& path, const std::string& mount) {
    // The root needs a case of its own: the test below would look for a second slash right after
    // it and reject "/home".
    if (mount == "/") return true;
    // A matching prefix must end at a path boundary: "/mnt/drive2" starts with "/mnt/drive", but
    // the character at index 10 is '2', so it is not inside.
    return path.compare(0, mount.size(), mount) == 0 &&
           (path.size() == mount.size() || path[mount.size()] == '/');
}

// Normalizing keeps a trailing slash, which would make "/mnt/drive/" differ from the mount table's
// "/mnt/drive"; it is cut off, except from the root itself.
std::string normal(const fs::path& path) {
    std::string out = path.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}
} // namespace

std::string ChooseMount(const StatusLookup& lookup, const std::string& path, std::string& error) {
    std::vector<std::string> mounts = CirrusvolMounts(lookup.mountInfo, lookup.uid);
    if (path.empty()) {
        if (mounts.size() == 1) return mounts[0];
        error = mounts.empty() ? "no cirrusvol mount of yours is mounted"
                               : "you have several cirrusvol mounts (" + listed(mounts) +
                                     "): name one, e.g. `cirrusvol status " + mounts[0] + "`";
        return "";
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // As given, and with the folders above it resolved (not the path itself,
    // which may be the mount's root: a hung mount would hold the command).
    std::vector<std::string> candidates = {normal(absolute)};
    fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
    if (!ec) candidates.push_back(normal(parent / absolute.filename()));
    // The longest match wins, so with mounts on /mnt/a and /mnt/a/b the path /mnt/a/b/c goes to
    // the second.
    std::string best;
    for (const std::string& candidate : candidates)
        for (const std::string& m : mounts)
            if (within(candidate, m) && m.size() > best.size()) best = m;
    if (best.empty())
        error = path + " is in no cirrusvol mount of yours (" +
                (mounts.empty() ? std::string("none is mounted") : "yours: " + listed(mounts)) +
                ")";
    return best;
}

StatusAnswer AskMount(const StatusLookup& lookup, const std::string& request,
                      const std::string& path) {
    std::string error;
    std::string mount = ChooseMount(lookup, path, error);
    if (mount.empty()) return {1, error + "\n"};
    std::string name = StatusSocketName(mount);
    for (const std::string& folder : lookup.folders) {
        std::string socket = folder + "/" + name;
        // The first folder that has the socket decides. If connecting to it fails, that failure is
        // the answer and later folders are not tried.
        if (access(socket.c_str(), F_OK) == 0) return AskStatusChannel(socket, request);
    }
    return {1, "the mount on " + mount + " serves no status channel (looked in " +
                   listed(lookup.folders) + ")\n"};
}

int RunStatusCommand(const std::string& request, const std::string& path) {
    StatusLookup lookup{ReadMountInfo(), static_cast<unsigned>(getuid()),
                        StatusFolders(static_cast<unsigned>(getuid()))};
    StatusAnswer a = AskMount(lookup, request, path);
    std::fputs(a.text.c_str(), a.exitStatus == 0 ? stdout : stderr);
    return a.exitStatus;
}
