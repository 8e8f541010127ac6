#pragma once
// A rename over an existing object (Linux's rename(2) that replaces its
// target). When the source is a file whose bytes are still in the cache folder
// (pending or queued), or a file made here and sent within write_back_delay
// of its close (fsynced, or without write-back), and the target an existing
// stored file, the target takes that content in place: same id, folders,
// sharing and revision history, a new revision through a content upload to
// its id, its title kept; the source's name then goes as a removal does
// (volume/directory_changes.h): never sent when it was not uploaded yet, else
// deleted for good as a scratch file or trashed. Any other source or target:
// the target goes as a removal does and the source is renamed. So does a
// scratch file (volume/directory_changes.h) renamed over by one that is not
// (an editor's second save over the backup it made just now): the older file
// keeps its id.
// Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// True when target takes source's content in place (see above).
bool takesContentOf(cCloudHandler& h, CloudNode* target, CloudNode* source);

// Target takes source's content in place and source's name goes (as above).
// False with the DOS error when either step fails.
bool replaceContent(cCloudHandler& h, CloudNode* target, CloudNode* source, int32_t& error);

// A save through a backup name (rename the file to a backup, write the file
// anew, remove the backup): the stored file keeps its id when the backup is
// removed within write_back_delay of the rename while a file made here stands
// under its old name. noteMovedAway records the old name at a rename of a
// stored file; successorOf finds the file made here under that name when the
// removal of backup is such a save's (none otherwise); takeBackName gives
// backup the successor's content (replaceContent) and then its name and
// folder again. False with the DOS error when a step fails.
void noteMovedAway(cCloudHandler& h, CloudNode* node);
// The same save when the backup stays (rename to doc~, write doc anew, keep
// doc~): at the last close of made, a file made here under the name a stored
// file left within write_back_delay, with write-back on (also when made was
// sent early by fsync, as vim's save does: the new file it made then goes for
// good), the stored file takes made's content and name back (takeBackName) and the backup's bytes
// stay under the backup's name as a new file made here (removed soon after, as
// vim does, it is a scratch file): the drive's own copy, or, when those bytes
// still wait here (the save before within the delay), a new file queued with
// them. Does nothing when made is no such file or the copy cannot be made.
void keepBackupAside(cCloudHandler& h, CloudNode* made);
CloudNode* successorOf(cCloudHandler& h, CloudNode* backup);
bool takeBackName(cCloudHandler& h, CloudNode* backup, CloudNode* successor, int32_t& error);

// Arguments as volumeRename's: arg1 and text the source, arg3 and arg2 the
// target's folder lock and path. DOSTRUE, or DOSFALSE with the error; when the
// target took the content but the source's name could not be removed, the
// error of that removal.
void volumeReplace(cCloudHandler& h, TaskCommand& cmd);
