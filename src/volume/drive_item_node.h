#pragma once
// A node as the drive's resource of it describes it.
#include "backend/cloud_handler.h"
#include "backend/listing_page.h"

// Fills node from item: the title converted to a local name, the parent as
// volumeParentOf places it. Task process.
void fillNode(cCloudHandler& h, const DriveItem& item, CloudNode* node);

// The parentId under which the volume shows item: the root's id for the
// entries of the volume's root ("" for My Drive's root; the root folder's id
// when another folder is the root), "Shared drives" for a shared drive's own
// root, "Shared with me" for what another user shared that has no folder the
// account sees, the parent's id for the rest, and kOutsideFolderId for what
// lies nowhere the volume shows (My Drive's root entries, and the account's
// objects without a folder, when another folder is the root; My Drive's root
// shows the latter). Task process.
std::string volumeParentOf(const cCloudHandler& h, const DriveItem& item);
