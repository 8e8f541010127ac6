#pragma once
// The 64-bit examine (ExamineData): the object of a lock, the entries of a folder
// one by one, and the object of an open file, with sizes in 64 bits and whole
// names. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Examine cursors (h.cursors), for FileInfoBlocks and ExamineData alike: the
// entry an enumeration hands out next. Examining a folder needs no listing of
// it (a stat of a folder seen in its parent's listing answers offline): a
// folder not listed yet is listed at the first step of its enumeration.

// Starts block's cursor at folder's first entry; the key the block keeps.
intptr_t startCursor(cCloudHandler& h, const void* block, CloudNode* folder);
// Moves block's cursor to next (none: the end); the key the block keeps.
intptr_t moveCursor(cCloudHandler& h, const void* block, CloudNode* next);
// The entry block's cursor (key, as the block holds it) hands out now, in
// next (nullptr: no more entries, or not a cursor of this volume's). False
// while the folder's listing runs (the command waits) or when it failed,
// with the DOS error.
bool followCursor(cCloudHandler& h, const void* block, intptr_t key, CloudNode*& next,
                  int32_t& error);

// Fills exd from node (all but exd_DiskKey).
void fillExamineData(cCloudHandler& h, CloudNode* node, ExamineData* exd);

// ACTION_EXAMINEDATA (arg3): the object of the lock in arg1 (the root for 0)
// into the ExamineData at arg2, which then enumerates a folder's entries;
// ACTION_EXAMINEDATA_NEXT: the next entry, DOSFALSE with ERROR_NO_MORE_ENTRIES
// after the last; ACTION_EXAMINEDATA_MANY: the next entries, up to arg1 of them
// into the array at arg2 whose first record keeps the cursor, their count, or
// DOSFALSE with ERROR_NO_MORE_ENTRIES
// after the last.
void volumeExamineData(cCloudHandler& h, TaskCommand& cmd);
// ACTION_EXAMINEDATA_FH: the object of the handle in arg1.
void volumeExamineDataFh(cCloudHandler& h, TaskCommand& cmd);
