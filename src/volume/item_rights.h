#pragma once
// Which changes the account may make to an object, from what the drive says it
// may do (CloudNode::rights, from capabilities or editable) and the volume's
// own folders: a change the drive would refuse is refused here, before any
// request or upload is queued, with ERROR_WRITE_PROTECTED (EACCES on Linux).
// Task process only.
#include "backend/cloud_handler.h"

#include <cstdint>

enum class ItemChange {
    Content,    // write, truncate: canEdit
    Attributes, // the date, the execute bit: canEdit
    Rename,     // a new title: canRename
    Move,       // to another folder: canRename, or from "Shared with me" (added to the folder)
    Remove,     // to the trash: canTrash
    AddChild,   // make or move something into the folder: canAddChildren
};

// 0 when the account may make change to node, else ERROR_WRITE_PROTECTED. The
// volume's own folders and the shared drives' roots allow no change of their
// own (and the own folders take no child); an object not yet on the drive
// allows every change.
int32_t refusalOf(const cCloudHandler& h, const CloudNode* node, ItemChange change);
