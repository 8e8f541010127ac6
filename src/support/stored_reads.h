#pragma once
// Reads of stored files: served from the open file's read-ahead, whose transfer
// runs on a thread of its own; a read whose bytes are still on the way parks its
// command (TaskCommand::parkKey) instead of holding the volume. A back-end
// without read-ahead downloads exactly the requested range instead. Task process
// only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Stored files up to this size are fetched whole at their first read, on a
// download worker (one request on a kept connection, no transfer thread of
// their own), and read from memory.
constexpr int64_t kWholeAtOnce = 1 << 20;

// The read command on handle, an open stored file on node: result is the count
// of bytes read (0 at the end), or -1 when the download failed or the drive's
// content moved on from the version the handle reads (ERROR_OBJECT_NOT_FOUND,
// see downloadStillPinned), or the drive serves that very version with another
// length than the size it lists (ERROR_DISK_NOT_VALIDATED). The version is asked for at most once
// per request the read-ahead made (ReadAhead::Outcome::windows), never per read: a file read in
// sequence streams in one request and costs no question at all.
void readStoredFile(cCloudHandler& h, cBuffer* handle, CloudNode* node, TaskCommand& cmd);

// A read of count bytes on handle that the download's worker answered
// (backend/parked_read.h): the handle goes on from its end, and holds the
// download's bytes from now on.
void readAnsweredBehind(cBuffer* handle, CloudNode* node, uint32_t count);

// At the open of node for reading by a program that reads what it opens
// (volume/reading_programs.h): a small stored file that the content cache
// does not hold whole has its download begun, for the first read to take.
void beginSmallFileAtOpen(cCloudHandler& h, cBuffer* handle, CloudNode* node);

// Forgets what handle's read-ahead holds and fetches, for a handle that reads
// another content version from now on: the next read fetches afresh. A read
// parked on the read-ahead is woken, to be served again.
void dropReadAhead(cCloudHandler& h, cBuffer* handle);
