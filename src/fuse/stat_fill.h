#pragma once
// What stat shows of an object the handler examined: type, modes, size,
// blocks and times to the millisecond. Pure; any thread.
#include "platform/dos_records.h"

#include <sys/stat.h>
#include <sys/types.h>

// What a document shows as its size before its export size is known, with no
// blocks (so du counts nothing). Not 0: tar does not open a file of size 0.
// The open of a document exports it and makes the size true for the fstat
// that tar, rsync and cp make on the open file, and reads are never cut at the
// size shown (direct I/O).
constexpr off_t kUnknownDocumentSize = 4096;

bool IsDocument(const ExamineData& exd);

// Fills st for exd, owned by uid and gid.
void FillStat(const ExamineData& exd, uid_t uid, gid_t gid, struct stat* st);
