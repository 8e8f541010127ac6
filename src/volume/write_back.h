#pragma once
// Write-back: with the queue on (cCloudHandler::uploads), the last close of a
// file written here moves its content into the queue and returns; the node
// keeps showing that content (its pending content stays, reading the queued
// data) until the upload of its latest content has settled. A flush (fsync)
// waits for the file's upload and answers its outcome. Task process only.
#include "backend/cloud_handler.h"
#include "support/upload_journal.h"
#include "volume/task_command.h"

#include <vector>

// What an upload of node's content sends: its id, or for a new node its
// generated id, title, folder and execute bit; modifiedDate when not empty.
UploadOrder UploadOrderFor(cCloudHandler& h, CloudNode* node, const cString& modifiedDate);
// Takes item, which answered an upload of size bytes, into node (keeping its
// folder); the node's generated id is spent.
void TakeUploadedItem(cCloudHandler& h, CloudNode* node, const DriveItem& item, int64_t size);

// True when closes queue their uploads rather than waiting for them.
bool writeBackOn(const cCloudHandler& h);

// Queues node's pending content when something of it is not queued yet (its
// content or a date); called at the last writer's close and for a date set
// on a queued file. Returns 0 or the DOS error of the local disk.
int32_t queueNode(cCloudHandler& h, CloudNode* node);

// A writer opened node: a queued upload of it waits for its close.
void holdQueued(cCloudHandler& h, CloudNode* node);

// A writer changed node's pending content in [from, to) (to: where the change
// ended, the content's new end for a cut); write-back only. A streamed upload
// of it learns so (UploadQueue::changed); content not queued that a change at
// its end has made large enough is streamed from now on: its data moves into
// the queue, which starts its upload while the writer goes on.
void contentChanged(cCloudHandler& h, CloudNode* node, int64_t from, int64_t to);

// node goes from the volume (deleted or replaced): its queued upload is
// withdrawn; a new file never reaches the drive (or, when its upload is
// running, is deleted for good once it ends). Its pending content goes.
void withdrawQueued(cCloudHandler& h, CloudNode* node);

// A change of node's metadata made by this volume moved its version from
// before to node's etag: content pending or queued that replaces before
// replaces the new version instead (no conflict with this volume's own change).
void ownVersionMoved(cCloudHandler& h, CloudNode* node, const cString& before);

// A queued new file was renamed or moved: its record follows.
void retitleQueued(cCloudHandler& h, CloudNode* node);

// Sends changes (kUpdate*) of node's metadata, as updateEntry, ordered with the
// uploads of its content: at once when none runs (none starts meanwhile);
// while one runs or its end waits to be taken, once that end is taken
// (applyUploads), so that the upload is not refused as replacing the version
// before the change. True when sent or deferred; false when the drive refused
// it (h.failure).
bool updateAroundUploads(cCloudHandler& h, CloudNode* node, uint32_t changes);

// Takes the attempts that ended beside the task process: each node learns the
// drive's answer (its id, size, date), a settled upload lets go of its data,
// failures are logged (the entry stays queued), and parked flushes wake.
void applyUploads(cCloudHandler& h);

// The flush of cmd (arg1 the handle, or 0 for the whole volume) with the queue
// on: starts the uploads concerned now and parks until their attempts end;
// result DOSTRUE when the content is on the drive, else the DOS error of the
// last failure (the content stays queued).
void flushQueued(cCloudHandler& h, TaskCommand& cmd);

// Unmount: every queued upload is started and waited for up to unmount_wait;
// what is left stays queued for the next mount (the log says so).
void drainUploads(cCloudHandler& h);

// At the start: takes over the data of uploads an earlier mount left queued.
void adoptResumedUploads(cCloudHandler& h, const std::vector<JournalRecord>& resumed);
