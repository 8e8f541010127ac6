#pragma once
// The names the volume shows. A node made from a drive resource is named from
// its drive title in the local character set (a document with its export
// format's extension when documents are named so). Within one folder no two
// nodes show names with the same lookup key: after a listing, the first node in
// the drive's order with a name keeps it, and each further one gets " (N)"
// before its extension, with the smallest N from 2 on that no other child's
// name holds. Listing the same set again gives the same names. A name, once
// given, stays for the session; names the caller chooses (creation, rename)
// are taken as given. Task process only.
#include "backend/cloud_handler.h"

#include <functional>

// Gives node (filled from a drive resource) its export choice, and, when
// retitled is set, its name (title) from driveTitle; its lookup key always.
void nameFromDrive(cCloudHandler& h, CloudNode* node, bool retitled);
// The name node's drive title gives it, before any number (kUntitledName for
// an empty one); for a node not on the drive yet (no id), its name as it is.
void naturalName(cCloudHandler& h, const CloudNode* node, cString& name);
// The drive title for a name the caller gave node: what the name changed of the
// name node shows is converted, the rest keeps the drive title's characters
// (cCloudHandler::renamedTitle); a document named with its export extension
// loses that extension.
void driveTitleFor(cCloudHandler& h, const CloudNode* node, const cString& name, cString& title);
// Names the children of folder from pool sequence firstSeq on (what its listing
// appended) so that each differs from every other child of folder.
void distinguishNewChildren(cCloudHandler& h, CloudNode* folder, uint64_t firstSeq);
// The same for the children of folder that isNew picks (what changes made
// elsewhere added there or renamed): the others keep their names.
void distinguishChildren(cCloudHandler& h, CloudNode* folder,
                         const std::function<bool(const CloudNode*)>& isNew);
// True for a node that is read by exporting (no content of its own).
bool isDocument(const CloudNode* node);
