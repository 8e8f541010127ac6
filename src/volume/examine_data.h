#pragma once
// The 64-bit examine (ExamineData): the object of a lock, the entries of a folder
// one by one, and the object of an open file, with sizes in 64 bits and whole
// names. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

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
