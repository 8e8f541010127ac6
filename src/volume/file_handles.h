#pragma once
// File handles: opening, closing, writing and committing, and the conversions
// between locks and open files. A handle opened for output or update (or on a
// new file) is a writer: it reads and writes anywhere, and what it writes is
// pending content (volume/pending_content.h) until a flush or its close commits
// it. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Destroys handle and takes it out of node's handles and the live handles;
// true when it was there.
bool removeHandle(cCloudHandler& h, CloudNode* node, cBuffer* handle);
// The node an open file is on (the node of its lock); none for an address that
// is no live open file (looked up before it is followed).
CloudNode* handleNode(cCloudHandler& h, cBuffer* handle);
// Why handleNode refused address: ERROR_OBJECT_WRONG_TYPE for a lock's address,
// else ERROR_INVALID_LOCK; 0 for a live open file.
int32_t handleError(cCloudHandler& h, intptr_t address);
// True when another handle cut node's content since handle last knew where it
// stood (its open or its last seek): a DOS handle's reads and writes then fail
// with ERROR_OBJECT_IN_USE rather than meet an end that moved. Handles opened
// with the shared host modes see the new end, as POSIX has it.
bool cutUnder(const CloudNode* node, const cBuffer* handle);

// How an open action takes its object. The DOS modes as AmigaOS defines them:
// MODE_NEWFILE (ACTION_FINDOUTPUT) takes it exclusively, MODE_OLDFILE and
// MODE_READWRITE share it. The host's shared modes (ACTION_FIND*_SHARED) mean
// the same as their DOS actions but always share, as POSIX opens do.
struct OpenMode {
    LONG action; // ACTION_FINDINPUT, ACTION_FINDUPDATE or ACTION_FINDOUTPUT
    LONG access; // the lock the open file holds
    bool posix;  // opened with a host mode
};
OpenMode openMode(intptr_t action);

// ACTION_FINDINPUT opens for reading; ACTION_FINDOUTPUT opens a file for
// writing, made new or emptied; ACTION_FINDUPDATE opens one for reading and
// writing as it stands, made new when missing.
void volumeOpen(cCloudHandler& h, TaskCommand& cmd);
// Commits what a writer changed; DOSFALSE with the error when that fails (the
// handle is closed either way).
void volumeClose(cCloudHandler& h, TaskCommand& cmd);
// Commits the content of the handle in arg1 (of every open file when 0); the
// handles stay open.
void volumeFlush(cCloudHandler& h, TaskCommand& cmd);
void volumeWrite(cCloudHandler& h, TaskCommand& cmd);
void volumeCopyDirFh(cCloudHandler& h, TaskCommand& cmd);
void volumeFhFromLock(cCloudHandler& h, TaskCommand& cmd);
void volumeParentFh(cCloudHandler& h, TaskCommand& cmd);
// ACTION_CHANGE_MODE: arg1 CHANGE_LOCK or CHANGE_FH, arg2 the lock or the
// FileHandle, arg3 the new mode (EXCLUSIVE_LOCK or MODE_NEWFILE: exclusive;
// SHARED_LOCK, MODE_OLDFILE or MODE_READWRITE: shared). Exclusive is refused
// with ERROR_OBJECT_IN_USE while the node holds any other lock or open file.
void volumeChangeMode(cCloudHandler& h, TaskCommand& cmd);
