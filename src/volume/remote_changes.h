#pragma once
// Changes made elsewhere, applied to the node pool. The drive's change feed names
// each changed file as the drive holds it now; applying a change makes the pool
// show what a fresh listing of the listed folders would show: a new object in a
// listed folder appears, a renamed or moved one shows under its new name and
// place, a trashed or deleted one disappears, a content change brings the new
// size and date. Objects in folders not listed are not looked at.
//
// What a holder still uses stays usable for it: an object that a lock, an open
// file or an examine cursor holds becomes a departed node when it leaves (no
// path, listing or id finds it) and is destroyed once nothing holds it. A read
// handle keeps to the content version it began to read: when the drive's
// content moves on, its reads fail instead of mixing old and new bytes. A local
// write wins over a remote change of the same file's content. Every such
// conflict is logged. Task process only.
#include "backend/cloud_handler.h"

#include <optional>
#include <string>
#include <vector>

// Where an object shows: its local names from the root down (empty: the root).
using ShownPath = std::vector<std::string>;

// What one change did to what the volume shows, for the caches of a front end:
// it invalidates both places and their folders.
struct ShownChange {
    std::optional<ShownPath> before; // none: it did not show
    std::optional<ShownPath> after;  // none: it no longer shows
};

// Applies changes in feed order, but for the objects in h.changedDuringRead
// (the next read brings them as they stand). Returns one entry per change that altered what
// shows; changes that alter nothing shown (objects outside the listed folders,
// the echo of the volume's own changes) give none.
std::vector<ShownChange> applyDriveChanges(cCloudHandler& h,
                                           const std::vector<DriveChange>& changes);

// After a listing appended the pool's nodes from firstIndex on: the listing shows
// the drive as it is now, so an object it brought that the pool held already
// elsewhere (moved there on the drive, not yet polled) leaves its old place. A
// folder's new node takes over what the pool holds below it.
void settleListing(cCloudHandler& h, uint32_t firstIndex);

// Destroys the departed nodes that nothing holds any more.
void releaseDeparted(cCloudHandler& h);

// The content version of a stored file: its size and checksum, or its size and
// date when the drive gives no checksum. Equal versions mean equal content.
std::string contentVersion(const CloudNode* node);
std::string contentVersion(const DriveItem& item);
// The size of the content a version names; -1 for no version.
int64_t versionSize(const std::string& version);

// For the read operation, after a ranged download into the caller's memory:
// true when the bytes may be delivered. The first download of a handle always
// may (one download is one version); every later one asks the drive for the
// file's version, which must still be the pinned one, and that answer vouches
// for the earlier downloads as well. Otherwise the handle turns stale, the
// conflict is logged and error is ERROR_OBJECT_NOT_FOUND; when the drive could
// not be asked, error is ERROR_DISK_NOT_VALIDATED and the handle stays as it
// was.
bool downloadStillPinned(cCloudHandler& h, CloudNode* node, cBuffer* handle, int32_t& error);
// The same when the bytes to deliver came from the first downloads downloads
// made for the handle (a read-ahead's requests): the drive is asked only when
// downloads grew past those already vouched for, so reads served from bytes
// already held cost nothing.
bool downloadsStillPinned(cCloudHandler& h, CloudNode* node, cBuffer* handle, uint32_t downloads,
                          int32_t& error);
