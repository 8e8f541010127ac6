/*
 * Turns drive titles into the names a folder shows and back again, and numbers the duplicates.
 * nameFromDrive settles the export choice first, because the extension that naturalName appends
 * and driveTitleFor strips is read from it. The lookup key is derived from the title after that.
 * distinguishChildren compares those keys, not the titles, so the children need their keys before
 * it runs.
 */
#include "volume/folder_names.h"

#include "support/character_set.h"
#include "volume/node_tree.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace {
// The extension a document is named with, or "" when it is not named so.
std::string documentExtension(const cCloudHandler& h, const CloudNode* node) {
    if (!h.documentExtensions || node->exportChoice < 0) return "";
    std::string format =
        exportFormatOf(node->exportLinks[static_cast<uint32_t>(node->exportChoice)]);
    return format.empty() ? "" : "." + format;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string keyOf(const cCloudHandler& h, const std::string& name) {
    cString key;
    h.nameKey(cString(name.c_str()), key);
    return key.c_str();
}
} // namespace

bool isDocument(const CloudNode* node) {
    return !node->isFolder && node->fileSize == 0 && node->exportLinks.count() > 0;
}

void nameFromDrive(cCloudHandler& h, CloudNode* node, bool retitled) {
    // -1 stands for no choice, and documentExtension answers it with an empty extension.
    node->exportChoice =
        h.documentExtensions && isDocument(node)
            ? chooseExportLink(node->exportLinks, h.exportFormats.forType(node->mimeType.c_str()))
            : -1;
    if (retitled) {
        cString name;
        naturalName(h, node, name);
        node->title = name;
    }
    h.nameKey(node->title, node->lowerTitle);
}

void naturalName(cCloudHandler& h, const CloudNode* node, cString& name) {
    // Only a node with neither a drive title nor an id keeps its title; a drive title is converted
    // below even when there is no id yet.
    if (node->driveTitle.empty() && node->id.empty()) {
        name = node->title;
        return;
    }
    // A drive entry whose title is empty is shown under a name of its own.
    std::string shown = node->driveTitle.empty() ? kUntitledName : node->driveTitle.c_str();
    std::string extension = documentExtension(h, node);
    // With the extension ".pdf", "Plan" becomes "Plan.pdf" and "Plan.pdf" stays. The comparison is
    // by exact bytes, so "Plan.PDF" becomes "Plan.PDF.pdf".
    if (!extension.empty() && !endsWith(shown, extension)) shown += extension;
    h.utf8ToLocalName(cString(shown.c_str()), name);
}

void driveTitleFor(cCloudHandler& h, const CloudNode* node, const cString& name, cString& title) {
    std::string local = name.c_str();
    std::string extension = documentExtension(h, node);
    // The size test keeps a name that is nothing but the extension, such as ".pdf", from becoming
    // an empty title.
    if (!extension.empty() && endsWith(local, extension) && local.size() > extension.size())
        local.resize(local.size() - extension.size());
    h.renamedTitle(node->driveTitle, cString(local.c_str()), title);
}

void distinguishNewChildren(cCloudHandler& h, CloudNode* folder, uint64_t firstSeq) {
    distinguishChildren(h, folder,
                        [firstSeq](const CloudNode* child) { return child->poolSeq >= firstSeq; });
}

void distinguishChildren(cCloudHandler& h, CloudNode* folder,
                         const std::function<bool(const CloudNode*)>& isNew) {
    std::unordered_set<std::string> taken;
    std::vector<CloudNode*> fresh;
    // The keys of the children that keep their names are all collected before a new one is judged,
    // so the order of the siblings gives a new child no advantage over an old one.
    for (CloudNode* child = firstChild(h, folder); child != nullptr;
         child = nextSibling(h, child)) {
        if (isNew(child))
            fresh.push_back(child);
        else
            taken.insert(child->lowerTitle.c_str());
    }
    // The first of each name keeps it; only then are the others numbered, so a
    // title that looks like a numbered one ("Copy (2).txt") keeps its own name.
    std::vector<CloudNode*> numbered;
    for (CloudNode* child : fresh)
        if (!taken.insert(child->lowerTitle.c_str()).second) numbered.push_back(child);
    for (CloudNode* child : numbered) {
        std::string base = child->title.c_str();
        // Numbers go on the unnumbered base, so they never stack. With new children "a.txt",
        // "a.txt" and "a (2).txt", the first and third keep their names; the second finds 2 taken
        // and becomes "a (3).txt".
        for (int n = 2;; ++n) {
            std::string name = insertBeforeExtension(base, " (" + std::to_string(n) + ")",
                                                     h.longestName(), h.utf8Names);
            std::string key = keyOf(h, name);
            if (taken.insert(key).second) {
                child->title = name.c_str();
                child->lowerTitle = key.c_str();
                h.reindexNode(child);
                break;
            }
        }
    }
}
