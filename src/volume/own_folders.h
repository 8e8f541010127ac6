#pragma once
// The volume's own folders in the root of My Drive: "Shared drives", which
// holds each shared drive the account sees as a folder (the drive's root), and
// "Shared with me", which holds what others shared with the account that has
// no folder the account sees. They are not on the drive: nothing can be made,
// renamed, moved or removed as them or directly in them (ERROR_WRITE_PROTECTED,
// EACCES on Linux); what lies below a shared drive's folder is the drive's own.
// They are pool nodes, children of the root made before it is listed, so that
// they come first in its order: an object of the user's own with the same name
// shows numbered ("Shared drives (2)"), as any other equal name does. Not
// there when the mount's root is another folder (root=) or when hidden.
// Task process only.
#include "backend/cloud_handler.h"

// Their ids in the pool (their children's parentId); no drive id holds '#'.
inline constexpr const char* kDrivesFolderId = "#drives";
inline constexpr const char* kSharedFolderId = "#shared";
// The parent key of objects that lie outside the tree the volume shows (My
// Drive's root when another folder is the volume's root): no node has it.
inline constexpr const char* kOutsideFolderId = "#outside";
inline constexpr const char* kDrivesFolderName = "Shared drives";
inline constexpr const char* kSharedFolderName = "Shared with me";

// Appends both folders to the pool as children of the root, dated as the root.
void addOwnFolders(cCloudHandler& h);
// True for "Shared drives" and "Shared with me".
bool isOwnFolder(const CloudNode* node);
// True for a shared drive's root folder (a child of "Shared drives").
bool isDriveRoot(const CloudNode* node);
