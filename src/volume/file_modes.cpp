#include "volume/file_modes.h"

#include "volume/item_rights.h"
#include "volume/lock_rules.h"
#include "volume/pending_content.h"
#include "volume/write_back.h"

uint32_t protectionOf(const cCloudHandler& h, const CloudNode* node) {
    // What the account may not change shows neither writable nor deletable:
    // a file's content, what a folder holds.
    bool folder = node == &h.rootNode || node->isFolder;
    uint32_t bits = refusalOf(h, node, folder ? ItemChange::AddChild : ItemChange::Content) != 0
                        ? FIBF_WRITE
                        : 0;
    if (node != &h.rootNode && refusalOf(h, node, ItemChange::Remove) != 0) bits |= FIBF_DELETE;
    return folder || node->executable ? bits : bits | FIBF_EXECUTE;
}

void volumeSetProtect(cCloudHandler& h, TaskCommand& cmd) {
    Resolution found = resolveFromLock(h, cmd.arg1, cmd.text);
    int32_t error = 0;
    CloudNode* node = found.node;
    bool executable = (static_cast<uint32_t>(cmd.arg2) & FIBF_EXECUTE) == 0;
    if (node == nullptr) {
        error = found.error;
    } else if (node == &h.rootNode || node->isFolder || node->executable == executable) {
        // nothing to keep
    } else if ((error = refusalOf(h, node, ItemChange::Attributes)) != 0) {
        // the account may only read it
    } else if (node->id.empty() || (node->pending && node->pending->queueKey != 0)) {
        // Sent with the file's creation, or with its queued upload (the
        // upload's own metadata, whose creation or If-Match a patch here
        // would race). Closed and queued already: queued again at once
        // (content the drive holds then is not sent again).
        node->executable = executable;
        if (node->pending) node->pending->setMode = true;
        if (node->pending && node->pending->queueKey != 0 && node->handles.count() == 0)
            error = queueNode(h, node);
    } else if (!h.setExecutable(node, executable)) {
        error = writeFailureError(h);
    } else {
        h.changedDuringRead.insert(node->id.c_str());
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}
