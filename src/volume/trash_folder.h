#pragma once
// The drive's trash as the folder ".Trash" in the root: reachable by its name
// but never listed with the root's entries (and not reachable at all when the
// front end hides it). It lists the objects in the drive's trash by their
// names, each trashed folder with what it holds; they are read as any file.
// Moving one out restores it (volumeRename), deleting one deletes it for good
// (deleteNode), nothing can be made or written inside. Its listing is read
// again after the volume trashes something and after a poll that brought
// changes. Task process only.
#include "backend/cloud_handler.h"

// The id the trash folder stands under in the pool (its children's parentId);
// no drive id holds '#'.
inline constexpr const char* kTrashFolderId = "#trash";
inline constexpr const char* kTrashFolderName = ".Trash";

// Makes h.trashNode the trash folder, reachable or not.
void initTrashFolder(cCloudHandler& h, bool reachable);

// The trash folder when name (a name sought in the root, as resolvePath holds
// it) names it and it is reachable; none otherwise.
CloudNode* trashFolderNamed(cCloudHandler& h, const std::string& name);

// True for the trash folder and everything below it.
bool inTrash(cCloudHandler& h, CloudNode* node);

// Forgets the trash folder's listing: what lies below it leaves the pool (what
// a holder still uses departs), so that the next look lists the trash again.
void forgetTrash(cCloudHandler& h);
