#pragma once
// The walk that the listing fuzz targets share: every folder is listed with the
// same reply, so a folder that the reply names lists itself and the folders
// above it as its own children. Three folders deep, four folders a level, it
// traps where a folder it stands on has left the pool or a folder's children
// name a folder on the way to it.
#include "backend/cloud_handler.h"
#include "volume/node_tree.h"

#include <string>
#include <vector>

namespace listed_tree_walk {
constexpr int kDeepest = 3;
constexpr size_t kFoldersPerLevel = 4;

// above: the ids of the folders on the way to folder, the root's first.
inline void walk(cCloudHandler& h, CloudNode* folder, std::vector<std::string>& above, int depth) {
    ensureListed(h, folder);
    if (!h.isLiveNode(folder)) __builtin_trap();
    std::vector<std::string> folders;
    for (CloudNode* child = firstChild(h, folder); child != nullptr;
         child = nextSibling(h, child)) {
        for (const std::string& id : above)
            if (id == child->id.c_str()) __builtin_trap();
        if (child->isFolder && folders.size() < kFoldersPerLevel)
            folders.emplace_back(child->id.c_str());
    }
    if (depth >= kDeepest) return;
    for (const std::string& id : folders) {
        CloudNode* next = nodeWithId(h, cString(id.c_str()));
        if (next == nullptr || !next->isFolder) continue;
        above.push_back(id);
        walk(h, next, above, depth + 1);
        above.pop_back();
    }
}
} // namespace listed_tree_walk

// Walks the tree below the root of h.
inline void WalkListedTree(cCloudHandler& h) {
    std::vector<std::string> above;
    listed_tree_walk::walk(h, &h.rootNode, above, 0);
}
