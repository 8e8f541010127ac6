#include "volume/item_rights.h"

#include "backend/listing_page.h"
#include "platform/dos_records.h"
#include "volume/own_folders.h"

namespace {
// The right each change needs of the object.
uint8_t rightFor(ItemChange change) {
    switch (change) {
    case ItemChange::Content:
    case ItemChange::Attributes:
        return kMayEdit;
    case ItemChange::Rename:
    case ItemChange::Move:
        return kMayRename;
    case ItemChange::Remove:
        return kMayTrash;
    case ItemChange::AddChild:
        return kMayAddChildren;
    }
    return kAllRights;
}
} // namespace

int32_t refusalOf(const cCloudHandler& h, const CloudNode* node, ItemChange change) {
    if (node == nullptr) return ERROR_WRITE_PROTECTED;
    if (isOwnFolder(node)) return ERROR_WRITE_PROTECTED;
    if (node != &h.rootNode && node->id.empty()) return 0;
    bool itsOwn =
        change == ItemChange::Rename || change == ItemChange::Move || change == ItemChange::Remove;
    if (itsOwn && isDriveRoot(node)) return ERROR_WRITE_PROTECTED;
    // What others shared has no folder the account sees: any role may add it
    // to one of the account's folders.
    if (change == ItemChange::Move && node->parentId.sameText(kSharedFolderId)) return 0;
    return (node->rights & rightFor(change)) != 0 ? 0 : ERROR_WRITE_PROTECTED;
}
