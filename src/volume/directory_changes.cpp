#include "volume/directory_changes.h"

#include "volume/locks.h"
#include "volume/node_tree.h"

void volumeCreateDir(cCloudHandler& h, TaskCommand& cmd) {
    int32_t error = 0;
    CloudNode* start = cmd.arg1 != 0 ? lockNode(h, cmd.arg1) : nullptr;
    CloudNode* node = createLocalNode(h, cmd.text, start, error);
    if (node == nullptr) {
        cmd.error = error;
        return;
    }
    node->isFolder = 1;
    if (!h.createFolder(node) || node->id.empty()) {
        // Withdraw the local node and its lock: nothing exists in the cloud.
        h.detachNode(node);
        destroyNode(h, node);
        cmd.error = ERROR_DISK_NOT_VALIDATED;
        return;
    }
    h.reindexNode(node);
    cmd.result = reinterpret_cast<intptr_t>(node->locks[0]);
}

bool deleteNode(cCloudHandler& h, CloudNode* node, int32_t& error) {
    if (node->isFolder && firstChild(h, node) != nullptr) {
        error = ERROR_DIRECTORY_NOT_EMPTY;
        return false;
    }
    if (node == &h.rootNode || h.nodes.indexOf(node) < 0) {
        error = ERROR_OBJECT_NOT_FOUND;
        return false;
    }
    // No lock, handle or examine cursor may be left pointing at a destroyed node.
    if (node->locks.count() > 0 || node->handles.count() > 0) {
        error = ERROR_OBJECT_IN_USE;
        return false;
    }
    if (!h.updateEntry(node, false, true)) {
        error = ERROR_OBJECT_NOT_FOUND;
        return false;
    }
    h.detachNode(node);
    destroyNode(h, node);
    return true;
}

void volumeDelete(cCloudHandler& h, TaskCommand& cmd) {
    int32_t error = 0;
    CloudNode* reached = nullptr;
    CloudNode* start = cmd.arg1 != 0 ? lockNode(h, cmd.arg1) : nullptr;
    CloudNode* node = resolvePath(h, cmd.text, start, error, reached);
    if (node == nullptr) {
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    if (!deleteNode(h, node, error)) {
        cmd.error = error;
        return;
    }
    cmd.result = DOSTRUE;
}

void volumeRename(cCloudHandler& h, TaskCommand& cmd) {
    int32_t error = 0;
    CloudNode* reached = nullptr;
    CloudNode* node =
        resolvePath(h, cmd.text, cmd.arg1 != 0 ? lockNode(h, cmd.arg1) : nullptr, error, reached);
    if (node == nullptr) {
        cmd.error = error;
        return;
    }
    if (node == &h.rootNode) {
        cmd.error = ERROR_OBJECT_IN_USE;
        return;
    }
    const char* newPath = reinterpret_cast<const char*>(cmd.arg2);
    CloudNode* targetFolder = nullptr;
    CloudNode* target = resolvePath(h, newPath, cmd.arg3 != 0 ? lockNode(h, cmd.arg3) : nullptr,
                                    error, targetFolder);
    if (target != nullptr && target != node) {
        cmd.error = ERROR_OBJECT_EXISTS;
        return;
    }
    if (target == nullptr && error == ERROR_DISK_NOT_VALIDATED) {
        cmd.error = error;
        return;
    }
    cString oldTitle = node->title, oldParent = node->parentId;
    node->title = lastComponent(newPath);
    if (target != node) node->parentId = targetFolder->id;
    if (!h.updateEntry(node, true, false)) {
        node->title = oldTitle;
        node->parentId = oldParent;
        cmd.error = ERROR_DISK_NOT_VALIDATED;
        return;
    }
    h.reindexNode(node);
    cmd.result = DOSTRUE;
}
