#pragma once
// The checks made before mounting, each giving the reason in plain words.
#include <string>
#include <vector>

// The reason the folder at path cannot take the mount, or "" when it can. path
// is absolute; mountInfo is the text of /proc/self/mountinfo.
std::string MountPointProblem(const std::string& path, bool nonempty, const std::string& mountInfo);
// Whether path (absolute, without a trailing slash) is a mount point in mountInfo.
bool IsMountPoint(const std::string& path, const std::string& mountInfo);
// The reason FUSE cannot be used by this process, or "" when it can.
std::string FuseProblem();
// The mount points of cirrusvol mounts (type fuse.cirrusvol) that user uid
// made, as mountInfo lists them, in its order.
std::vector<std::string> CirrusvolMounts(const std::string& mountInfo, unsigned uid);
// The text of /proc/self/mountinfo ("" when unreadable).
std::string ReadMountInfo();
