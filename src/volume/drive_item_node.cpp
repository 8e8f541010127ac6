#include "volume/drive_item_node.h"

#include "backend/google_drive_handler.h"
#include "volume/folder_names.h"

void fillNode(cCloudHandler& h, const DriveItem& item, CloudNode* node) {
    node->id = item.id.c_str();
    node->iconLink = item.iconLink.c_str();
    // The node keeps the drive's title exactly; its shown name changes only with it.
    bool retitled = item.title != node->driveTitle.c_str() || node->title.empty();
    node->driveTitle = item.title.c_str();
    node->mimeType = item.mimeType.c_str();
    if (item.mimeType == kFolderType) node->isFolder = 1;
    node->modifiedDate = item.modifiedDate.c_str();
    node->parentId = item.inRoot ? "" : item.parentId.c_str();
    node->fileSize = item.fileSize;
    node->downloadUrl = item.downloadUrl.c_str();
    node->md5Checksum = item.md5Checksum.c_str();
    node->etag = item.etag.c_str();
    node->executable = item.executable;
    node->exportLinks.clear();
    for (const std::string& link : item.exportLinks) node->exportLinks.add(cString(link.c_str()));
    nameFromDrive(h, node, retitled);
}
