#include "volume/node_tree.h"

#include "base/ascii.h"
#include "volume/failure_codes.h"
#include "volume/folder_names.h"
#include "volume/lock_rules.h"
#include "volume/remote_changes.h"
#include "volume/trash_folder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
std::string key(const cString& s) {
    return std::string(s.c_str());
}
std::string childKey(const cString& parent, const cString& lower) {
    std::string k = parent.c_str();
    k += '\0';
    k += lower.c_str();
    return k;
}
} // namespace

// --- pool and index (members of the handler object) ---

bool cCloudHandler::appendNode(CloudNode* node) {
    if (!nodes.add(node)) return false;
    node->poolSeq = nextSeq_++;
    live_.insert(node);
    reindexNode(node);
    return true;
}

void cCloudHandler::unindex(CloudNode* node) {
    if (!node->indexed) return;
    auto drop = [&](std::unordered_map<std::string, SeqMap>& map, const std::string& k) {
        auto it = map.find(k);
        if (it == map.end()) return;
        it->second.erase(node->poolSeq);
        if (it->second.empty()) map.erase(it);
    };
    drop(byParent_, node->indexedParent);
    drop(byId_, node->indexedId);
    std::string nk = node->indexedParent;
    nk += '\0';
    nk += node->indexedLower;
    drop(byName_, nk);
    node->indexed = false;
}

void cCloudHandler::reindexNode(CloudNode* node) {
    if (live_.find(node) == live_.end() || node == &rootNode) return;
    unindex(node);
    if (node->departed) return;
    node->indexedId = key(node->id);
    node->indexedParent = key(node->parentId);
    node->indexedLower = key(node->lowerTitle);
    byParent_[node->indexedParent][node->poolSeq] = node;
    byId_[node->indexedId][node->poolSeq] = node;
    byName_[childKey(node->parentId, node->lowerTitle)][node->poolSeq] = node;
    node->indexed = true;
}

bool cCloudHandler::detachNode(CloudNode* node) {
    int32_t index = nodes.indexOf(node);
    if (index < 0) return false;
    unindex(node);
    nodes.removeAt(static_cast<uint32_t>(index));
    live_.erase(node);
    return true;
}

bool cCloudHandler::isLiveNode(const CloudNode* node) const {
    return node == &rootNode || node == &trashNode || live_.count(node) != 0;
}

// --- tree relations ---

namespace {
// Withdraws the entries from firstIndex on that name folder itself or one of
// its folders above as a child (a listing that would make a cycle): settling
// such an entry would destroy the folder being listed, or one the caller walks.
void dropCyclicEntries(cCloudHandler& h, CloudNode* folder, uint32_t firstIndex) {
    std::vector<std::string> above;
    if (!h.rootNode.id.empty()) above.emplace_back(h.rootNode.id.c_str());
    CloudNode* at = folder;
    for (uint32_t steps = 0; at != nullptr && at != &h.rootNode && steps <= h.nodes.count();
         ++steps) {
        above.emplace_back(at->id.c_str());
        at = parentOf(h, at);
    }
    for (uint32_t i = h.nodes.count(); i > firstIndex; --i) {
        CloudNode* entry = h.nodes[i - 1];
        if (std::find(above.begin(), above.end(), entry->id.c_str()) == above.end()) continue;
        h.logLine("the listing of folder '" + std::string(folder->id.c_str()) + "' names entry " +
                  entry->id.c_str() +
                  ", that folder or one above it, as its child; the entry is left out");
        h.detachNode(entry);
        std::unique_ptr<CloudNode> owned(entry);
    }
}
} // namespace

bool ensureListed(cCloudHandler& h, CloudNode* node) {
    if (node == nullptr || !node->isFolder || node->listed) return true;
    // A command that waits already runs again from the start: a listing that
    // ended since it began waiting is taken then, never by a later step of
    // this run, whose answer and changes would be those of a run dropped.
    if (h.waitKey != 0) return false;
    uint32_t before = h.nodes.count();
    uint64_t firstNew = before > 0 ? h.nodes[before - 1]->poolSeq + 1 : 0;
    cString folderId = node == &h.rootNode ? cString("root") : node->id;
    // The command waits (parked under the folder's key) while the listing runs
    // beside the task process; other commands are served meanwhile.
    auto wait = [&h, node] {
        h.waitKey = reinterpret_cast<uintptr_t>(node);
        h.waitsFor = node == &h.rootNode
                         ? std::string("the listing of the root folder")
                         : "the listing of '" + std::string(node->title.c_str()) + "'";
        return false;
    };
    bool ok;
    switch (h.takeListing(folderId)) {
    case ListingState::Running:
        return wait();
    case ListingState::Done:
        ok = true;
        break;
    case ListingState::Failed:
        h.listingsFailedNow.push_back(node);
        ok = false;
        break;
    case ListingState::None:
    default: {
        for (const CloudNode* failed : h.listingsFailedNow)
            if (failed == node) return false;
        uintptr_t key = reinterpret_cast<uintptr_t>(node);
        auto wake = h.wakeHandler;
        if (wake && h.beginListing(folderId, [wake, key] { wake(key); })) return wait();
        ok = h.listFolder(folderId);
        break;
    }
    }
    if (!ok) {
        h.listingsFailedNow.push_back(node);
        return false;
    }
    node->listed = 1;
    dropCyclicEntries(h, node, before);
    settleListing(h, before);
    distinguishNewChildren(h, node, firstNew);
    return true;
}

namespace {
// A node whose children can be sought: a folder that exists remotely, or the
// root. Every root child has the parentId "", the same text as a node without
// a remote id, so such a node must never be searched.
bool canHoldChildren(const cCloudHandler& h, const CloudNode* node) {
    return node->isFolder && (node == &h.rootNode || !node->id.empty());
}
} // namespace

CloudNode* firstChild(cCloudHandler& h, CloudNode* folder) {
    if (folder == nullptr || !canHoldChildren(h, folder)) return nullptr;
    ensureListed(h, folder);
    auto it = h.byParent_.find(key(folder->id));
    return it == h.byParent_.end() || it->second.empty() ? nullptr : it->second.begin()->second;
}

CloudNode* nextSibling(cCloudHandler& h, CloudNode* node) {
    if (node == nullptr) return nullptr;
    auto it = h.byParent_.find(key(node->parentId));
    if (it == h.byParent_.end()) return nullptr;
    auto next = node == &h.rootNode ? it->second.begin() : it->second.upper_bound(node->poolSeq);
    return next == it->second.end() ? nullptr : next->second;
}

CloudNode* parentOf(cCloudHandler& h, CloudNode* node) {
    if (node == nullptr || node == &h.rootNode) return nullptr;
    if (node->parentId.sameText(h.rootNode.id)) return &h.rootNode;
    if (node->parentId.sameText(h.trashNode.id)) return &h.trashNode;
    auto it = h.byId_.find(key(node->parentId));
    return it == h.byId_.end() || it->second.empty() ? nullptr : it->second.begin()->second;
}

CloudNode* findChild(cCloudHandler& h, const cString& parentId, const cString& lowerName) {
    auto it = h.byName_.find(childKey(parentId, lowerName));
    return it == h.byName_.end() || it->second.empty() ? nullptr : it->second.begin()->second;
}

CloudNode* nodeWithId(cCloudHandler& h, const cString& id) {
    if (id.empty()) return nullptr;
    auto it = h.byId_.find(key(id));
    return it == h.byId_.end() || it->second.empty() ? nullptr : it->second.begin()->second;
}

// --- path resolution ---

Resolution resolvePath(cCloudHandler& h, const char* path, CloudNode* base) {
    Resolution out;
    CloudNode* current = base != nullptr ? base : &h.rootNode;
    out.reached = current;
    std::string copy = path != nullptr ? path : "";
    if (!h.utf8Names) {
        foldAsciiLetters(copy.data());
        size_t colon = copy.find(':');
        if (colon != std::string::npos) {
            // "Volume:path" and ":path" start at the root, whatever the base.
            copy.erase(0, colon + 1);
            current = out.reached = &h.rootNode;
        }
    }

    // Components: parent steps (a '/' at the start or after another '/') and a
    // name, possibly empty.
    size_t i = 0;
    while (i <= copy.size()) {
        int parentSteps = 0;
        while (i < copy.size() && copy[i] == '/') {
            // A '/' that starts the text or follows another '/' is a parent step;
            // the one that ends a name is only a separator.
            if (i == 0 || copy[i - 1] == '/') parentSteps++;
            i++;
        }
        size_t end = copy.find('/', i);
        if (end == std::string::npos) end = copy.size();
        std::string name = copy.substr(i, end - i);
        if (parentSteps == 0 && name.empty()) break;
        // A name longer than the volume shows is the name cut to fit.
        if (!h.utf8Names && name.size() > h.longestName()) name.resize(h.longestName());
        for (int s = 0; s < parentSteps; ++s) {
            if (current == &h.rootNode) continue;
            if (CloudNode* parent = parentOf(h, current)) current = out.reached = parent;
        }
        if (!name.empty()) {
            if (current->isFolder && !current->listed && !ensureListed(h, current)) {
                out.error = dosErrorFor(h.failure, CloudUse::Reading);
                return out;
            }
            CloudNode* found = canHoldChildren(h, current)
                                   ? findChild(h, current->id, cString(name.c_str()))
                                   : nullptr;
            if (found == nullptr && current == &h.rootNode) found = trashFolderNamed(h, name);
            if (found == nullptr) {
                out.error = ERROR_OBJECT_NOT_FOUND;
                out.onlyLastMissing = copy.find_first_not_of('/', end) == std::string::npos;
                return out;
            }
            current = out.reached = found;
        }
        i = end;
        if (i >= copy.size()) break;
    }
    // The object reached needs no listing of its own: what lists its entries
    // or looks among them lists it then.
    out.node = current;
    return out;
}

CloudNode* folderForNewName(cCloudHandler& h, const Resolution& r) {
    if (r.node != nullptr || r.error != ERROR_OBJECT_NOT_FOUND || !r.onlyLastMissing)
        return nullptr;
    return canHoldChildren(h, r.reached) ? r.reached : nullptr;
}

bool isWithin(cCloudHandler& h, CloudNode* node, CloudNode* folder) {
    // Bounded by the pool's size, so that a cycle among the cached parents
    // (made elsewhere) cannot hold the walk.
    for (uint32_t steps = 0; node != nullptr && steps <= h.nodes.count(); ++steps) {
        if (node == folder) return true;
        node = parentOf(h, node);
    }
    return false;
}

cString cutLocalName(const cCloudHandler& h, const cString& name) {
    if (h.utf8Names || name.size() <= h.longestName()) return name;
    return cString(std::string(name.c_str(), h.longestName()).c_str());
}

cString lastComponent(const cCloudHandler& h, const char* path) {
    const char* start = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || (*p == ':' && !h.utf8Names)) start = p + 1;
    return cString(start);
}

void destroyNode(cCloudHandler& h, CloudNode* node) {
    for (cBuffer* handle : node->handles) h.liveHandles.erase(handle);
    for (auto it = h.cursors.begin(); it != h.cursors.end();) {
        if (it->second == node)
            it = h.cursors.erase(it);
        else
            ++it;
    }
    std::erase(h.departed, node);
    releaseAllLocks(h, node);
    std::unique_ptr<CloudNode> owned(node);
}
