/*
 * Sets a file's or folder's modification date, either in its pending content or directly on the
 * drive.
 */
#include "volume/file_dates.h"

#include "support/dates.h"
#include "volume/item_rights.h"
#include "volume/lock_rules.h"
#include "volume/pending_content.h"
#include "volume/write_back.h"

// The checks form one chain in which the first failure sets error. The root passes them with error
// still 0, so it answers DOSTRUE though no date is stored.
void volumeSetDate(cCloudHandler& h, TaskCommand& cmd) {
    Resolution found = resolveFromLock(h, cmd.arg1, cmd.text);
    const auto* stamp = reinterpret_cast<const DateStamp*>(cmd.arg2);
    int32_t error = 0;
    if (found.node == nullptr) {
        error = found.error;
    } else if (stamp == nullptr) {
        error = ERROR_REQUIRED_ARG_MISSING;
    } else if (cmd.arg3 < 0 || cmd.arg3 > 999) {
        error = ERROR_BAD_NUMBER;
    } else if (found.node != &h.rootNode &&
               (error = refusalOf(h, found.node, ItemChange::Attributes)) == 0) {
        CloudNode* node = found.node;
        // An arg3 of 0 means that no milliseconds were given and is passed as -1; 250 is passed as
        // 250.
        cString date(formatDate(*stamp, cmd.arg3 > 0 ? static_cast<int>(cmd.arg3) : -1).c_str());
        if (node->pending) {
            // Kept twice: in the pending content for the commit, and in the node so that an
            // examine shows the new date at once.
            node->pending->modifiedDate = date;
            node->modifiedDate = date;
            // Queued and closed: the queue sends the date too.
            if (node->pending->queueKey != 0 && node->handles.count() == 0)
                error = queueNode(h, node);
        } else if (!h.setModifiedDate(node, date)) {
            error = writeFailureError(h);
        } else {
            // A change read begun before this date was set must not set it back.
            h.changedDuringRead.insert(node->id.c_str());
        }
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}
