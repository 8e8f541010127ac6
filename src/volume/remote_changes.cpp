#include "volume/remote_changes.h"

#include "backend/upload_queue.h"
#include "support/content_cache.h"
#include "support/stored_reads.h"
#include "volume/drive_item_node.h"
#include "volume/folder_names.h"
#include "volume/node_tree.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace {

// Where node shows, or none when its chain of folders does not reach the root.
std::optional<ShownPath> shownPath(cCloudHandler& h, CloudNode* node) {
    ShownPath path;
    CloudNode* at = node;
    // A chain longer than the pool is a cycle.
    for (uint32_t steps = 0; steps <= h.nodes.count(); ++steps) {
        if (at == &h.rootNode) {
            std::reverse(path.begin(), path.end());
            return path;
        }
        if (at->departed) return std::nullopt;
        path.push_back(at->title.c_str());
        at = parentOf(h, at);
        if (at == nullptr) return std::nullopt;
    }
    return std::nullopt;
}

// The listed folder that item goes into, or none when it goes anywhere else (a
// folder not listed or not known, no folder at all).
CloudNode* listedFolderFor(cCloudHandler& h, const DriveItem& item) {
    std::string parent = volumeParentOf(h, item);
    if (parent == h.rootNode.id.c_str()) return h.rootNode.listed ? &h.rootNode : nullptr;
    CloudNode* folder = nodeWithId(h, cString(parent.c_str()));
    return folder != nullptr && folder->isFolder && folder->listed ? folder : nullptr;
}

bool cursorOn(const cCloudHandler& h, const CloudNode* node) {
    for (const auto& [block, cursor] : h.cursors)
        if (cursor == node) return true;
    return false;
}

bool held(const cCloudHandler& h, const CloudNode* node) {
    return node->locks.count() > 0 || node->handles.count() > 0 || cursorOn(h, node);
}

bool beingWritten(const CloudNode* node) {
    if (node->pending) return true;
    for (const cBuffer* handle : node->handles)
        if (handle->mode == HANDLE_WRITE) return true;
    return false;
}

std::string quoted(const CloudNode* node) {
    return "'" + std::string(node->title.c_str()) + "'";
}

// Takes node out of sight, for its holders only.
void depart(cCloudHandler& h, CloudNode* node) {
    node->departed = true;
    h.reindexNode(node);
    h.departed.push_back(node);
    if (node->handles.count() > 0)
        h.logLine(quoted(node) +
                  " left the drive's listed folders (moved, trashed or deleted elsewhere) while "
                  "open here; it stays usable until it is closed");
}

// node and, when it is a listed folder, everything below it in the pool.
std::vector<CloudNode*> subtree(cCloudHandler& h, CloudNode* node) {
    std::vector<CloudNode*> out = {node};
    for (size_t i = 0; i < out.size(); ++i) {
        if (!out[i]->isFolder || !out[i]->listed) continue;
        for (CloudNode* child = firstChild(h, out[i]); child != nullptr;
             child = nextSibling(h, child))
            out.push_back(child);
    }
    return out;
}

// Takes node and what lies below it out of the pool; what is held departs.
void removeFromPool(cCloudHandler& h, CloudNode* node) {
    for (CloudNode* gone : subtree(h, node)) {
        if (held(h, gone)) {
            depart(h, gone);
        } else {
            h.detachNode(gone);
            destroyNode(h, gone);
        }
    }
}

// What changes altered: per folder (by id, "" for the root), the lookup keys
// of the names its children's drive titles give that came or went there. Each
// such set of equal names is named again as a fresh listing would name it.
struct Altered {
    std::map<std::string, std::set<std::string>> names;
    // Which shown change shows which node afterwards: its place is read again
    // once names are settled.
    std::vector<std::pair<size_t, CloudNode*>> shownAfter;
};

std::string naturalKey(cCloudHandler& h, const CloudNode* node) {
    cString name, key;
    naturalName(h, node, name);
    h.nameKey(name, key);
    return key.c_str();
}

void noteName(cCloudHandler& h, Altered& altered, const CloudNode* node) {
    altered.names[node->parentId.c_str()].insert(naturalKey(h, node));
}

// A new node for item; none when memory runs out.
CloudNode* addNode(cCloudHandler& h, const DriveItem& item) {
    auto node = std::make_unique<CloudNode>();
    fillNode(h, item, node.get());
    if (!h.appendNode(node.get())) return nullptr;
    return node.release();
}

// The content of node moved on to version: its read handles either follow (none
// of their bytes delivered yet) or turn stale.
void contentMovedOn(cCloudHandler& h, CloudNode* node, const std::string& version) {
    bool staled = false;
    for (cBuffer* handle : node->handles) {
        if (handle->mode != HANDLE_READ) continue;
        if (handle->downloads == 0) {
            handle->pinnedVersion = version;
            dropReadAhead(h, handle);
        } else if (!handle->stale) {
            handle->stale = true;
            staled = true;
        }
    }
    if (staled)
        h.logLine(quoted(node) +
                  " changed on the drive while open here: further reads of it fail rather "
                  "than mix old and new content; open it again to read the new content");
}

// Brings node, which stays where it is held, up to item. True when anything
// that shows changed.
bool updateInPlace(cCloudHandler& h, CloudNode* node, const DriveItem& item) {
    std::string oldVersion = contentVersion(node), newVersion = contentVersion(item);
    std::string oldTitle = node->title.c_str(), oldParent = node->parentId.c_str();
    std::string oldDate = node->modifiedDate.c_str();
    bool contentChanged = oldVersion != newVersion;
    bool localWins = contentChanged && beingWritten(node);
    // What a local write keeps: the content as this volume writes it.
    int64_t size = node->fileSize;
    cString md5 = node->md5Checksum, date = node->modifiedDate, url = node->downloadUrl;
    fillNode(h, item, node);
    if (localWins) {
        node->fileSize = size;
        node->md5Checksum = md5;
        node->modifiedDate = date;
        node->downloadUrl = url;
        h.logLine(quoted(node) +
                  (h.keepConflicts
                       ? " changed on the drive while it is being written here: the other edit "
                         "stays, and the content written here is stored beside it"
                       : " changed on the drive while it is being written here: the content "
                         "written here replaces it when the file is closed"));
    } else if (contentChanged) {
        contentMovedOn(h, node, newVersion);
    }
    bool renamed = oldTitle != node->title.c_str() || oldParent != node->parentId.c_str();
    h.reindexNode(node);
    return renamed || (contentChanged && !localWins) || oldDate != node->modifiedDate.c_str();
}

void applyChange(cCloudHandler& h, const DriveChange& change, std::vector<ShownChange>& shown,
                 Altered& altered) {
    // The content cache keeps no version but the drive's own: a file deleted
    // for good keeps none.
    if (h.contentCache)
        h.contentCache->forget(change.fileId,
                               change.present ? contentVersion(change.file) : std::string());
    CloudNode* node = nodeWithId(h, cString(change.fileId.c_str()));
    bool visible = change.present && !change.file.trashed;
    CloudNode* folder = visible ? listedFolderFor(h, change.file) : nullptr;
    std::string parent = volumeParentOf(h, change.file);
    if (node == nullptr) {
        if (folder == nullptr) return;
        // A file this volume is making: the node that waits for its upload's
        // end takes the id then; a second node now would show it twice.
        if (h.uploads && h.uploads->makes(change.fileId)) return;
        CloudNode* added = addNode(h, change.file);
        if (added == nullptr) {
            h.logLine("no memory for '" + change.file.title + "', new on the drive");
        } else {
            noteName(h, altered, added);
            shown.push_back({std::nullopt, shownPath(h, added)});
            altered.shownAfter.emplace_back(shown.size() - 1, added);
        }
        return;
    }
    std::optional<ShownPath> before = shownPath(h, node);
    if (folder == nullptr) {
        noteName(h, altered, node);
        removeFromPool(h, node);
        shown.push_back({before, std::nullopt});
        return;
    }
    if (!node->parentId.sameText(parent.c_str()) && cursorOn(h, node)) {
        // An enumeration of the old folder goes on from node: node stays there
        // for it (and for its other holders), a new node shows the new place.
        noteName(h, altered, node);
        depart(h, node);
        CloudNode* added = addNode(h, change.file);
        // What the pool holds below it stays, found by the id.
        if (added != nullptr) {
            added->listed = node->listed;
            noteName(h, altered, added);
        }
        shown.push_back({before, added != nullptr ? shownPath(h, added) : std::nullopt});
        if (added != nullptr) altered.shownAfter.emplace_back(shown.size() - 1, added);
        return;
    }
    // Only a change of its drive title or of its folder alters a set of equal
    // names: a change of content or date (or the feed's echo of a change made
    // here) leaves every name as it is, a name given here included.
    std::string keyBefore = naturalKey(h, node), folderBefore = node->parentId.c_str();
    std::string titleBefore = node->driveTitle.c_str();
    if (updateInPlace(h, node, change.file)) {
        shown.push_back({before, shownPath(h, node)});
        altered.shownAfter.emplace_back(shown.size() - 1, node);
    }
    if (titleBefore != node->driveTitle.c_str() || keyBefore != naturalKey(h, node) ||
        folderBefore != node->parentId.c_str()) {
        altered.names[folderBefore].insert(keyBefore);
        noteName(h, altered, node);
    }
}

// Names each set of equal names that altered notes again: every member takes
// its drive title's name, then the first in pool order keeps it and the others
// are numbered. Returns the nodes whose names changed so, with where each
// showed before.
std::map<CloudNode*, std::optional<ShownPath>> renameSets(cCloudHandler& h,
                                                          const Altered& altered) {
    std::map<CloudNode*, std::optional<ShownPath>> renamed;
    for (const auto& [id, keys] : altered.names) {
        CloudNode* folder =
            id == h.rootNode.id.c_str() ? &h.rootNode : nodeWithId(h, cString(id.c_str()));
        if (folder == nullptr || !folder->listed) continue;
        std::set<const CloudNode*> members;
        std::vector<std::pair<CloudNode*, std::string>> before;
        for (CloudNode* child = firstChild(h, folder); child != nullptr;
             child = nextSibling(h, child)) {
            if (keys.count(naturalKey(h, child)) == 0) continue;
            members.insert(child);
            before.emplace_back(child, child->title.c_str());
        }
        std::map<CloudNode*, std::optional<ShownPath>> places;
        for (auto& [child, title] : before) {
            places[child] = shownPath(h, child);
            nameFromDrive(h, child, true);
            h.reindexNode(child);
        }
        distinguishChildren(
            h, folder, [&members](const CloudNode* child) { return members.count(child) > 0; });
        for (auto& [child, title] : before)
            if (title != child->title.c_str()) renamed.emplace(child, places[child]);
    }
    return renamed;
}

} // namespace

std::vector<ShownChange> applyDriveChanges(cCloudHandler& h,
                                           const std::vector<DriveChange>& changes) {
    std::vector<ShownChange> shown;
    Altered altered;
    for (const DriveChange& change : changes)
        if (h.changedDuringRead.count(change.fileId) == 0 &&
            h.withdrawnIds.count(change.fileId) == 0)
            applyChange(h, change, shown, altered);
    // What changes renamed shows at its final name; what only the naming of
    // its set renamed shows as a change of its own.
    std::map<CloudNode*, std::optional<ShownPath>> renamed = renameSets(h, altered);
    for (const auto& [index, node] : altered.shownAfter) {
        auto it = renamed.find(node);
        if (it == renamed.end() || !h.isLiveNode(node)) continue;
        shown[index].after = shownPath(h, node);
        it->second = std::nullopt;
    }
    for (const auto& [node, before] : renamed)
        if (before) shown.push_back({before, shownPath(h, node)});
    return shown;
}

void settleListing(cCloudHandler& h, uint32_t firstIndex) {
    std::vector<CloudNode*> fresh;
    for (uint32_t i = firstIndex; i < h.nodes.count(); ++i) fresh.push_back(h.nodes[i]);
    for (CloudNode* node : fresh) {
        CloudNode* older;
        while ((older = nodeWithId(h, node->id)) != nullptr && older != node) {
            node->listed = older->listed;
            if (held(h, older)) {
                depart(h, older);
            } else {
                h.detachNode(older);
                destroyNode(h, older);
            }
        }
    }
}

void releaseDeparted(cCloudHandler& h) {
    // destroyNode takes a node out of h.departed: the walk goes over a copy.
    std::vector<CloudNode*> kept, departed = h.departed;
    for (CloudNode* node : departed) {
        if (held(h, node)) {
            kept.push_back(node);
        } else {
            h.detachNode(node);
            destroyNode(h, node);
        }
    }
    h.departed = std::move(kept);
}

std::string contentVersion(const CloudNode* node) {
    return std::to_string(node->fileSize) + ":" +
           (node->md5Checksum.empty() ? node->modifiedDate.c_str() : node->md5Checksum.c_str());
}

std::string contentVersion(const DriveItem& item) {
    return std::to_string(item.fileSize) + ":" +
           (item.md5Checksum.empty() ? item.modifiedDate : item.md5Checksum);
}

int64_t versionSize(const std::string& version) {
    long long size = -1;
    return std::sscanf(version.c_str(), "%lld:", &size) == 1 ? size : -1;
}

bool downloadStillPinned(cCloudHandler& h, CloudNode* node, cBuffer* handle, int32_t& error) {
    return downloadsStillPinned(h, node, handle, handle->downloads + 1, error);
}

bool downloadsStillPinned(cCloudHandler& h, CloudNode* node, cBuffer* handle, uint32_t downloads,
                          int32_t& error) {
    error = 0;
    if (downloads <= handle->downloads) return true;
    if (handle->downloads == 0 && downloads == 1) {
        handle->downloads = 1;
        return true;
    }
    DriveItem item;
    int found = h.fetchItem(node->id, item);
    if (found < 0) {
        error = ERROR_DISK_NOT_VALIDATED;
        return false;
    }
    bool gone = found == 0;
    if (!gone && contentVersion(item) == handle->pinnedVersion) {
        handle->downloads = downloads;
        return true;
    }
    handle->stale = true;
    error = ERROR_OBJECT_NOT_FOUND;
    h.logLine(quoted(node) + (gone ? " was deleted" : " changed") +
              " on the drive while being read here: further reads of it fail rather than mix "
              "old and new content");
    return false;
}
