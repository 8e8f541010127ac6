#include "volume/drive_item_node.h"

#include "backend/google_drive_handler.h"
#include "volume/folder_names.h"
#include "volume/own_folders.h"

std::string volumeParentOf(const cCloudHandler& h, const DriveItem& item) {
    std::string root = h.rootNode.id.c_str();
    if (item.inRoot) return root.empty() ? "" : kOutsideFolderId;
    if (!root.empty() && item.parentId == root) return root;
    if (!item.driveId.empty() && item.id == item.driveId) return kDrivesFolderId;
    if (item.parentId.empty() && item.sharedWithMe) return kSharedFolderId;
    // An object of the account's own without a folder shows in My Drive's root.
    if (item.parentId.empty()) return root.empty() ? "" : kOutsideFolderId;
    return item.parentId;
}

void fillNode(cCloudHandler& h, const DriveItem& item, CloudNode* node) {
    node->id = item.id.c_str();
    node->iconLink = item.iconLink.c_str();
    // The node keeps the drive's title exactly; its shown name changes only with it.
    bool retitled = item.title != node->driveTitle.c_str() || node->title.empty();
    node->driveTitle = item.title.c_str();
    node->mimeType = item.mimeType.c_str();
    if (item.mimeType == kFolderType) node->isFolder = 1;
    node->modifiedDate = item.modifiedDate.c_str();
    node->parentId = volumeParentOf(h, item).c_str();
    node->driveId = item.driveId;
    node->rights = item.rights;
    // A shared drive's root is changed through the drives' own calls only.
    if (node->parentId.sameText(kDrivesFolderId))
        node->rights &= static_cast<uint8_t>(~(kMayRename | kMayTrash));
    node->fileSize = item.fileSize;
    node->downloadUrl = item.downloadUrl.c_str();
    node->md5Checksum = item.md5Checksum.c_str();
    node->etag = item.etag.c_str();
    node->executable = item.executable;
    node->exportLinks.clear();
    for (const std::string& link : item.exportLinks) node->exportLinks.add(cString(link.c_str()));
    nameFromDrive(h, node, retitled);
}
