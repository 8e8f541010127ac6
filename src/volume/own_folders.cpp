/*
 * Makes the two folders as ordinary pool nodes and recognises them, and the drive folders below
 * the first, by id text alone, so both tests accept a null node.
 */
#include "volume/own_folders.h"

#include "backend/listing_page.h"

#include <memory>

void addOwnFolders(cCloudHandler& h) {
    for (const auto& [id, name] :
         {std::pair{kDrivesFolderId, kDrivesFolderName}, {kSharedFolderId, kSharedFolderName}}) {
        auto node = std::make_unique<CloudNode>();
        node->id = id;
        node->isFolder = 1;
        node->title = name;
        node->driveTitle = name;
        h.nameKey(node->title, node->lowerTitle);
        node->modifiedDate = h.rootNode.modifiedDate;
        node->rights = 0;
        // The pool owns the node only once appendNode succeeds; otherwise it is freed here.
        // appendNode indexes by id, parentId and lowerTitle, so these are set before.
        if (h.appendNode(node.get())) node.release();
    }
}

bool isOwnFolder(const CloudNode* node) {
    return node != nullptr &&
           (node->id.sameText(kDrivesFolderId) || node->id.sameText(kSharedFolderId));
}

bool isDriveRoot(const CloudNode* node) {
    return node != nullptr && node->parentId.sameText(kDrivesFolderId);
}
