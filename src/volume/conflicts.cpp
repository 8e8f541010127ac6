/*
 * Records that this mount's content was stored as a separate copy, then brings the volume's view
 * of both files up to date. The notes gather in the handler's conflicts list, which conflictLines
 * turns into text.
 */
#include "volume/conflicts.h"

#include "platform/dos_time.h"
#include "support/dates.h"
#include "volume/drive_item_node.h"
#include "volume/node_tree.h"
#include "volume/pending_content.h"
#include "volume/remote_changes.h"

namespace {
// node's path from the root, its names joined with '/'.
std::string pathOf(cCloudHandler& h, CloudNode* node) {
    std::string path = node->title.c_str();
    // The root's empty id ends the walk, so its title is left out: b.txt in Docs under the root
    // gives "Docs/b.txt".
    for (CloudNode* up = parentOf(h, node); up != nullptr && !up->id.empty(); up = parentOf(h, up))
        path = std::string(up->title.c_str()) + "/" + path;
    return path;
}
} // namespace

void keptBeside(cCloudHandler& h, CloudNode* node, const DriveItem& copy,
                const std::string& fileId) {
    PendingContent* pending = node != nullptr ? node->pending.get() : nullptr;
    // Must be read before besideId is set on the next line, or no conflict would count as first.
    // Without pending content, each call adds a note.
    bool first = pending == nullptr || pending->besideId.empty();
    if (pending != nullptr) pending->besideId = copy.id.c_str();
    if (first) {
        ConflictNote note;
        note.path = node != nullptr ? pathOf(h, node) : copy.title;
        note.fileId = fileId;
        note.besideTitle = copy.title;
        note.besideId = copy.id;
        DateStamp now;
        DateStampNow(&now);
        note.when = formatDate(now);
        h.conflicts.push_back(std::move(note));
    }
    DriveItem other;
    if (node != nullptr && h.fetchItem(node->id, other) == 1) {
        // Filling may change the keys the index holds the node under, so reindexing follows.
        fillNode(h, other, node);
        h.reindexNode(node);
    }
    DriveChange shown;
    shown.fileId = copy.id;
    shown.present = true;
    shown.file = copy;
    applyDriveChanges(h, {shown});
}

std::vector<std::string> conflictLines(const cCloudHandler& h) {
    std::vector<std::string> lines;
    for (const ConflictNote& c : h.conflicts)
        lines.push_back(c.when + " " + c.path + ": changed elsewhere; this mount's content is in " +
                        c.besideTitle);
    return lines;
}
