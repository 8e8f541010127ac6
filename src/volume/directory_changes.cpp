#include "volume/directory_changes.h"

#include "base/utf8.h"
#include "volume/failure_codes.h"
#include "volume/file_replace.h"
#include "volume/folder_names.h"
#include "volume/item_rights.h"
#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/own_folders.h"
#include "volume/trash_folder.h"
#include "volume/write_back.h"

void volumeCreateDir(cCloudHandler& h, TaskCommand& cmd) {
    int32_t error = 0;
    CloudNode* node = createLocalNode(h, cmd.arg1, cmd.text, EXCLUSIVE_LOCK, error);
    if (node == nullptr) {
        cmd.error = error;
        return;
    }
    node->isFolder = 1;
    if (!h.createFolder(node) || node->id.empty()) {
        // Withdraw the local node and its lock: nothing exists in the cloud.
        h.detachNode(node);
        destroyNode(h, node);
        cmd.error = dosErrorFor(h.failure, CloudUse::Changing);
        return;
    }
    h.reindexNode(node);
    // Made here just now, so known to be empty: no listing needed. What others
    // put in it shows through the change feed.
    node->listed = 1;
    cmd.result = reinterpret_cast<intptr_t>(node->locks[0]);
}

bool isScratch(const cCloudHandler& h, const CloudNode* node) {
    return writeBackOn(h) && node->madeHere && !node->isFolder && node->closedAt >= 0 &&
           h.clock() - node->closedAt < h.scratchSeconds;
}

bool deleteNode(cCloudHandler& h, CloudNode* node, int32_t& error) {
    // What is in the trash may go for good; anything else needs the right to
    // trash it (none for the volume's own folders and the shared drives).
    if (!inTrash(h, node) && (error = refusalOf(h, node, ItemChange::Remove)) != 0) return false;
    // Whether a folder is empty is known only once it is listed.
    if (node->isFolder && !ensureListed(h, node)) {
        error = dosErrorFor(h.failure, CloudUse::Changing);
        return false;
    }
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
    // What is in the trash goes for good, and so does a scratch file (made here
    // and removed right after its last close); anything else goes to the
    // trash, which then holds something new.
    // A file whose upload waits in the queue: withdrawn from it; one that
    // never reached the drive goes from the volume alone.
    withdrawQueued(h, node);
    if (node->id.empty()) {
        h.detachNode(node);
        destroyNode(h, node);
        return true;
    }
    bool forGood = inTrash(h, node) || isScratch(h, node);
    if (forGood ? !h.deleteEntry(node) : !h.updateEntry(node, kUpdateTrash)) {
        error = dosErrorFor(h.failure, CloudUse::Changing);
        return false;
    }
    h.changedDuringRead.insert(node->id.c_str());
    h.detachNode(node);
    destroyNode(h, node);
    if (!forGood) forgetTrash(h);
    return true;
}

void volumeDelete(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = resolveFromLock(h, cmd.arg1, cmd.text).node;
    if (node == nullptr) {
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    int32_t error = 0;
    // The removal of a backup that a save made: the file takes back its name.
    if (CloudNode* successor = successorOf(h, node)) {
        if (!takeBackName(h, node, successor, error)) {
            cmd.error = error;
            return;
        }
        cmd.result = DOSTRUE;
        return;
    }
    if (!deleteNode(h, node, error)) {
        cmd.error = error;
        return;
    }
    cmd.result = DOSTRUE;
}

namespace {
// 0 when the account may give node the name name and, when folder is given,
// move it there; else the DOS error refusing it.
int32_t renameRefusal(cCloudHandler& h, CloudNode* node, const cString& name, CloudNode* folder) {
    bool moves = folder != nullptr && !folder->id.sameText(node->parentId);
    if (!name.sameText(node->title))
        if (int32_t refused = refusalOf(h, node, ItemChange::Rename)) return refused;
    if (!moves) return 0;
    if (int32_t refused = refusalOf(h, node, ItemChange::Move)) return refused;
    return refusalOf(h, folder, ItemChange::AddChild);
}
} // namespace

void volumeRename(cCloudHandler& h, TaskCommand& cmd) {
    Resolution from = resolveFromLock(h, cmd.arg1, cmd.text);
    CloudNode* node = from.node;
    if (node == nullptr) {
        cmd.error = from.error;
        return;
    }
    if (node == &h.rootNode || node == &h.trashNode) {
        cmd.error = ERROR_OBJECT_IN_USE;
        return;
    }
    if (isOwnFolder(node)) {
        cmd.error = ERROR_WRITE_PROTECTED;
        return;
    }
    const char* newPath = reinterpret_cast<const char*>(cmd.arg2);
    // A rename sends the new title, converted once from the name given; a move
    // sends only the new folder. The node then shows the name given.
    cString typed = lastComponent(h, newPath);
    cString name = cutLocalName(h, typed);
    if (name.empty() || (h.utf8Names && !isWellFormedUtf8(name.c_str()))) {
        // "nowhere/" names no new name: nothing may be titled ''.
        cmd.error = ERROR_INVALID_COMPONENT_NAME;
        return;
    }
    Resolution to = resolveFromLock(h, cmd.arg3, newPath);
    if (to.node != nullptr && to.node != node) {
        cmd.error = ERROR_OBJECT_EXISTS;
        return;
    }
    CloudNode* folder = nullptr; // where node goes; none: it stays in its folder
    if (to.node == nullptr) {
        if (to.error != ERROR_OBJECT_NOT_FOUND) {
            cmd.error = to.error;
            return;
        }
        // A move into the object itself or below it would make the drive hold a
        // cycle, cut off from the root.
        if (isWithin(h, to.reached, node)) {
            cmd.error = ERROR_OBJECT_IN_USE;
            return;
        }
        folder = folderForNewName(h, to);
        if (folder == nullptr) {
            cmd.error = ERROR_OBJECT_NOT_FOUND;
            return;
        }
    }
    // Out of the trash: a restore to where it goes. Into the trash folder
    // itself: the object goes to the trash. Nothing moves within the trash.
    bool restore = inTrash(h, node);
    if (restore && (folder == nullptr || inTrash(h, folder))) {
        cmd.error = ERROR_WRITE_PROTECTED;
        return;
    }
    if (!restore && folder != nullptr && inTrash(h, folder)) {
        int32_t error = 0;
        if (folder != &h.trashNode)
            cmd.error = ERROR_WRITE_PROTECTED;
        else if (deleteNode(h, node, error))
            cmd.result = DOSTRUE;
        else
            cmd.error = error;
        return;
    }
    if (int32_t refused = renameRefusal(h, node, name, restore ? nullptr : folder)) {
        cmd.error = refused;
        return;
    }
    if (node->id.empty()) {
        // A new file not on the drive yet: its first commit makes it under this name.
        node->title = name;
        h.localToUtf8(typed, node->driveTitle);
        if (folder != nullptr) node->parentId = folder->id;
        h.nameKey(name, node->lowerTitle);
        h.reindexNode(node);
        retitleQueued(h, node);
        cmd.result = DOSTRUE;
        return;
    }
    uint32_t changes = restore ? kUpdateRestore | kUpdateParent : 0;
    if (!name.sameText(node->title)) changes |= kUpdateTitle;
    if (folder != nullptr && !folder->id.sameText(node->parentId)) changes |= kUpdateParent;
    if ((changes & kUpdateParent) && node->parentId.sameText(kSharedFolderId))
        changes |= kUpdateAddParent;
    if (changes != 0) {
        if (!restore) noteMovedAway(h, node);
        cString oldTitle = node->driveTitle, oldParent = node->parentId;
        if (changes & kUpdateTitle) driveTitleFor(h, node, typed, node->driveTitle);
        if (changes & kUpdateParent) node->parentId = folder->id;
        if (!updateAroundUploads(h, node, changes)) {
            node->driveTitle = oldTitle;
            node->parentId = oldParent;
            cmd.error = dosErrorFor(h.failure, CloudUse::Changing);
            return;
        }
        h.changedDuringRead.insert(node->id.c_str());
    }
    node->title = name;
    h.nameKey(name, node->lowerTitle);
    h.reindexNode(node);
    cmd.result = DOSTRUE;
}
