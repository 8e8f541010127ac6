#pragma once
// Copies within the volume made on the drive's side: the whole stored content
// of one open file becomes the content of another that this volume has just
// made or emptied, as the drive's own copy, without a byte passing through
// this machine. Task process only.
#include "backend/cloud_handler.h"
#include "volume/task_command.h"

// Why a copy of source into target cannot be made on the drive's side, or
// nullptr when it can: the source must be a stored file (no folder, no
// document, not departed) with no content pending here (written, or queued for
// upload) and read at the version the drive holds; the target another file,
// written by this handle alone, whose content this volume made empty (a new
// file, or one opened for output or cut to 0) with no date waiting; the range
// the whole source, from 0 into 0.
const char* whyNoDriveCopy(const CloudNode* source, const cBuffer* from, const CloudNode* target,
                           const cBuffer* to, const ContentCopy& range);

// ACTION_COPY_CONTENT: arg1 the source's handle, arg2 the target's, arg3 the
// ContentCopy. When the copy can be made on the drive's side (whyNoDriveCopy)
// and the drive makes it, the target is that copy, under its own name and
// folder: a file it replaces goes to the trash, its handle goes on writing the
// copy. Result DOSTRUE with range.length the bytes copied. A copy that does not
// fit, or that the drive refuses, is DOSFALSE with ERROR_NOT_IMPLEMENTED and
// changes nothing: the caller copies by reading and writing. ERROR_BREAK when
// the caller gave up waiting.
void volumeCopyContent(cCloudHandler& h, TaskCommand& cmd);
