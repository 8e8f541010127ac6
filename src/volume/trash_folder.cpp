/*
 * Keeps the trash as one fixed node, h.trashNode: initTrashFolder fills it and makes its name key,
 * trashFolderNamed compares a sought name by that same key, and forgetTrash finds what lies below
 * it by testing the ancestry of the pool's nodes.
 */
#include "volume/trash_folder.h"

#include "volume/node_tree.h"

#include <vector>

void initTrashFolder(cCloudHandler& h, bool reachable) {
    CloudNode& trash = h.trashNode;
    trash.id = kTrashFolderId;
    trash.isFolder = 1;
    trash.title = kTrashFolderName;
    trash.driveTitle = kTrashFolderName;
    h.nameKey(trash.title, trash.lowerTitle);
    h.trashReachable = reachable;
}

CloudNode* trashFolderNamed(cCloudHandler& h, const std::string& name) {
    if (!h.trashReachable) return nullptr;
    cString key;
    h.nameKey(cString(name.c_str()), key);
    return key.sameText(h.trashNode.lowerTitle) ? &h.trashNode : nullptr;
}

bool inTrash(cCloudHandler& h, CloudNode* node) {
    return isWithin(h, node, &h.trashNode);
}

void forgetTrash(cCloudHandler& h) {
    if (!h.trashNode.listed) return;
    h.trashNode.listed = 0;
    // Collected before any node leaves: detaching or destroying one here could upset the walk over
    // h.nodes and the ancestry test of what lies below it.
    std::vector<CloudNode*> below;
    for (CloudNode* node : h.nodes)
        if (!node->departed && inTrash(h, node)) below.push_back(node);
    for (CloudNode* node : below) {
        bool cursor = false;
        for (const auto& [block, on] : h.cursors) cursor = cursor || on == node;
        if (node->locks.count() > 0 || node->handles.count() > 0 || cursor) {
            node->departed = true;
            h.reindexNode(node);
            h.departed.push_back(node);
        } else {
            h.detachNode(node);
            destroyNode(h, node);
        }
    }
}
