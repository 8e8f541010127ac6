/*
 * Answers the 64-bit examine calls and keeps the cursors that walk a folder's entries. A cursor is
 * held twice: as a node address in the caller's block and in h.cursors under the block's own
 * address, and followCursor goes on only when the two agree. A folder not yet listed is its own
 * cursor, marked in h.cursorsAtStart, until the first step lists it. Each step fills records
 * through fillExamineData and then stores the following entry with moveCursor.
 */
#include "volume/examine_data.h"

#include "support/dates.h"
#include "volume/failure_codes.h"
#include "volume/file_handles.h"
#include "volume/file_modes.h"
#include "volume/folder_names.h"
#include "volume/lock_rules.h"
#include "volume/node_tree.h"
#include "volume/pending_content.h"
#include "volume/remote_changes.h"

#include <cstring>

namespace {
// Cuts text that does not fit and ends it with a zero: with room 8, a text of 12 bytes keeps 7.
// room must be at least 1, since room - 1 would wrap at 0.
void copyText(char* to, size_t room, const char* text) {
    size_t n = std::strlen(text);
    if (n >= room) n = room - 1;
    std::memcpy(to, text, n);
    to[n] = 0;
}

void refuse(TaskCommand& cmd) {
    cmd.result = DOSFALSE;
    cmd.error = ERROR_NO_MORE_ENTRIES;
}
} // namespace

// Clears the start mark too, because the new cursor names an entry and no longer the folder to be
// listed. At the end the returned key is 0, which followCursor takes as no more entries.
intptr_t moveCursor(cCloudHandler& h, const void* block, CloudNode* next) {
    h.cursorsAtStart.erase(block);
    if (next != nullptr)
        h.cursors[block] = next;
    else
        h.cursors.erase(block);
    return reinterpret_cast<intptr_t>(next);
}

intptr_t startCursor(cCloudHandler& h, const void* block, CloudNode* folder) {
    // A listed folder can give its first entry at once; an empty one gives the key 0 straight
    // away.
    if (folder->listed) return moveCursor(h, block, firstChild(h, folder));
    h.cursors[block] = folder;
    h.cursorsAtStart.insert(block);
    return reinterpret_cast<intptr_t>(folder);
}

bool followCursor(cCloudHandler& h, const void* block, intptr_t key, CloudNode*& next,
                  int32_t& error) {
    next = nullptr;
    auto* node = reinterpret_cast<CloudNode*>(key);
    auto it = h.cursors.find(block);
    // The key comes from the caller's memory, so it is compared with the stored cursor and looked
    // up among the live nodes before it is used as a node. A mismatch ends the enumeration instead
    // of failing.
    if (node == nullptr || it == h.cursors.end() || it->second != node || !h.isLiveNode(node)) {
        moveCursor(h, block, nullptr);
        return true;
    }
    if (h.cursorsAtStart.count(block) == 0) {
        next = node;
        return true;
    }
    // On failure the cursor and its start mark stay, so the same step can be tried again.
    if (!ensureListed(h, node)) {
        error = dosErrorFor(h.failure, CloudUse::Reading);
        return false;
    }
    h.cursorsAtStart.erase(block);
    // h.cursors still names the folder here; the caller must follow with moveCursor once it has
    // taken its entries.
    next = firstChild(h, node);
    if (next == nullptr) moveCursor(h, block, nullptr);
    return true;
}

void fillExamineData(cCloudHandler& h, CloudNode* node, ExamineData* exd) {
    exd->exd_Type = node == &h.rootNode ? ST_ROOT : node->isFolder ? ST_USERDIR : ST_FILE;
    // A document's size is its export's, once one was made; -1 until then.
    bool document = !node->pending && isDocument(node);
    exd->exd_Flags = document ? EXDF_DOCUMENT : 0;
    if (node->isFolder)
        exd->exd_FileSize = -1;
    else if (!document)
        exd->exd_FileSize = contentLength(node);
    else
        exd->exd_FileSize = node->exportSize;
    exd->exd_Date = DateStamp();
    exd->exd_DateMillis = 0;
    // The shortest full date and time, as in 2024-01-31T12:30:00, has 19 characters. Anything
    // shorter or unreadable leaves the milliseconds at 0.
    if (node->modifiedDate.size() >= 19 && parseDate(node->modifiedDate.c_str(), &exd->exd_Date))
        exd->exd_DateMillis = parseMilliseconds(node->modifiedDate.c_str());
    exd->exd_Protection = protectionOf(h, node);
    copyText(exd->exd_Name, sizeof exd->exd_Name, node->title.c_str());
    exd->exd_Comment[0] = 0;
}

void volumeExamineData(cCloudHandler& h, TaskCommand& cmd) {
    auto* exd = reinterpret_cast<ExamineData*>(cmd.arg2);
    if (exd == nullptr) return refuse(cmd);
    if (cmd.arg3 == ACTION_EXAMINEDATA) {
        CloudNode* node = cmd.arg1 == 0 ? &h.rootNode : resolveFromLock(h, cmd.arg1, "").node;
        if (node == nullptr) return refuse(cmd);
        fillExamineData(h, node, exd);
        // For a file the cursor is removed and the key is 0, so a following
        // ACTION_EXAMINEDATA_NEXT ends at once.
        exd->exd_DiskKey = node->isFolder ? startCursor(h, exd, node) : moveCursor(h, exd, nullptr);
        cmd.result = DOSTRUE;
        return;
    }
    CloudNode* node = nullptr;
    int32_t error = 0;
    if (!followCursor(h, exd, exd->exd_DiskKey, node, error)) {
        cmd.result = DOSFALSE;
        cmd.error = error;
        return;
    }
    if (node == nullptr) return refuse(cmd);
    // The next entry, or many at once: the records after the first hold no
    // cursor; the first takes the one after the last filled.
    bool many = cmd.arg3 == ACTION_EXAMINEDATA_MANY;
    // Only ACTION_EXAMINEDATA_MANY carries a count in arg1. With 25 entries and room for 10, three
    // calls return 10, 10 and 5, and the fourth is refused with ERROR_NO_MORE_ENTRIES.
    intptr_t room = many ? cmd.arg1 : 1;
    if (room <= 0) {
        cmd.result = DOSFALSE;
        cmd.error = ERROR_BAD_NUMBER;
        return;
    }
    intptr_t count = 0;
    for (; node != nullptr && count < room; ++count) {
        fillExamineData(h, node, &exd[count]);
        if (count > 0) exd[count].exd_DiskKey = 0;
        node = nextSibling(h, node);
    }
    exd->exd_DiskKey = moveCursor(h, exd, node);
    cmd.result = many ? count : DOSTRUE;
}

void volumeExamineDataFh(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1));
    auto* exd = reinterpret_cast<ExamineData*>(cmd.arg2);
    if (node == nullptr || exd == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = ERROR_OBJECT_NOT_FOUND;
        return;
    }
    fillExamineData(h, node, exd);
    // A handle that went stale reads the content it began with: its size is
    // that content's, so that a reader goes on to its next read and is told
    // of the change there instead of meeting the end of the new content early.
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    // A negative size means that the pinned version tells none; the node's own size then stays.
    int64_t pinned = versionSize(handle->pinnedVersion);
    if (handle->stale && pinned >= 0) exd->exd_FileSize = pinned;
    cmd.result = DOSTRUE;
}
