/*
 * Shows and sets the one protection bit that is kept, a file's execute bit, on the node or through
 * the drive.
 */
#include "volume/file_modes.h"

#include "volume/lock_rules.h"
#include "volume/pending_content.h"

uint32_t protectionOf(const cCloudHandler& h, const CloudNode* node) {
    if (node == &h.rootNode || node->isFolder || node->executable) return 0;
    return FIBF_EXECUTE;
}

void volumeSetProtect(cCloudHandler& h, TaskCommand& cmd) {
    Resolution found = resolveFromLock(h, cmd.arg1, cmd.text);
    int32_t error = 0;
    CloudNode* node = found.node;
    // The bit denies: a mask of 0 makes the file executable, one with FIBF_EXECUTE set does not.
    bool executable = (static_cast<uint32_t>(cmd.arg2) & FIBF_EXECUTE) == 0;
    if (node == nullptr) {
        error = found.error;
    } else if (node == &h.rootNode || node->isFolder || node->executable == executable) {
        // nothing to keep
    } else if (node->id.empty()) {
        node->executable = executable; // sent with the file's creation
    } else if (!h.setExecutable(node, executable)) {
        error = writeFailureError(h);
    } else {
        // Noted so that a change read already under way does not bring back the old bit.
        h.changedDuringRead.insert(node->id.c_str());
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}
