#pragma once
// The node tree over the pool, and path resolution. The tree is implicit: a
// node's folder is the node whose id is the same text as its parentId; the
// root's children carry an empty parentId. Folder order is pool order. An index
// beside the pool gives the first match in pool order without walking the pool.
// Task process only.
#include "backend/cloud_handler.h"

// Lists the folder unless it is none, not a folder or listed already, and names
// what the listing brought (folder_names.h). True on success; a failed listing
// leaves it unlisted (the next need lists it again). False, listing nothing,
// for a folder not yet listed once the command has begun to wait
// (cCloudHandler::waitKey): a parked command acts only when it runs again.
bool ensureListed(cCloudHandler& h, CloudNode* node);
// First node in pool order inside folder (listing it first), or none.
CloudNode* firstChild(cCloudHandler& h, CloudNode* folder);
// Next node in pool order with the same parentId, or none.
CloudNode* nextSibling(cCloudHandler& h, CloudNode* node);
// The node's folder: the root for an empty parentId, else the first pool node
// with that id, or none.
CloudNode* parentOf(cCloudHandler& h, CloudNode* node);
// First pool node in folder parentId whose lowerTitle is lowerName, or none.
CloudNode* findChild(cCloudHandler& h, const cString& parentId, const cString& lowerName);
// Where a path led.
struct Resolution {
    CloudNode* node = nullptr;    // the node the path names; none when error is set
    CloudNode* reached = nullptr; // the last node the walk stood on (never none)
    int32_t error = 0;            // 0, ERROR_OBJECT_NOT_FOUND or ERROR_DISK_NOT_VALIDATED
    // ERROR_OBJECT_NOT_FOUND for the path's last name only: reached is where that
    // name was sought (which may still be a file, or a node with no remote id).
    bool onlyLastMissing = false;
};
// The first pool node in pool order whose id is id (never a departed one), or
// none; none for an empty id.
CloudNode* nodeWithId(cCloudHandler& h, const cString& id);
// Resolves a DOS path from base (none: the root). Letters A-Z match either case,
// each name is cut as cutLocalName cuts it, and the text up to a ':' is a volume
// part that starts the path at the root whatever the base, unless names are
// UTF-8 (then names match exactly and ':' is part of a name). A name is sought only inside a
// folder that has a remote id (or the root): a name inside a file or inside a
// node not yet created remotely is not found. Each folder the walk looks into
// is listed first (the command may wait for that); the object reached is not.
Resolution resolvePath(cCloudHandler& h, const char* path, CloudNode* base);
// The folder where a new object named by the path of r would go: reached, when
// only the path's last name was missing and reached is a folder that exists
// remotely (or the root); none otherwise.
CloudNode* folderForNewName(cCloudHandler& h, const Resolution& r);
// True when node is folder or lies anywhere below it.
bool isWithin(cCloudHandler& h, CloudNode* node, CloudNode* folder);
// The text after the last '/' (or ':' outside UTF-8 names) of path, as typed;
// empty when the path ends in one of them.
cString lastComponent(const cCloudHandler& h, const char* path);
// name as the volume shows a name: 8-bit names cut to the longest local name
// (the same cut a listing makes); UTF-8 names as they are.
cString cutLocalName(const cCloudHandler& h, const cString& name);
// Destroys node (after detaching it from the pool and index) with its locks and
// handles, dropping the examine cursors that name it (and its place among the
// departed nodes).
void destroyNode(cCloudHandler& h, CloudNode* node);
