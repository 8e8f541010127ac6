#pragma once
// Pending content: what a file holds while open handles change it. The whole
// current content lies in a spool file in the cache folder (never whole in
// memory); a commit uploads it when it changed, and its date when one was set.
// A node has pending content from its first change (or its creation) until the
// last handle writing it is closed; every handle of the node reads it meanwhile.
// Task process only.
#include "backend/cloud_handler.h"
#include "support/spool_file.h"

#include <memory>

struct PendingContent {
    std::unique_ptr<SpoolFile> spool; // the file's whole current content
    // Changed since the last successful commit; a new file is changed until it
    // is first committed.
    bool changed = false;
    // A modification date set while the content was pending, kept on the drive
    // by the commit; empty when none is waiting.
    cString modifiedDate;
    // Write-back: the execute bit was changed while the content was queued;
    // the queued upload (or creation) sets it (node->executable).
    bool setMode = false;
    // The key of the write-back queue's entry that uploads this content, 0
    // while none (volume/write_back.h). The spool file then lies in the queue
    // and is kept on disk until the entry settles.
    uint64_t queueKey = 0;
    // The version of the file (ETag) this content replaces: as the volume saw
    // it when the content began here, then as each upload of it left it. ""
    // for a new file.
    cString baseEtag;
    // What the drive held in that version (heldMd5 of volume/write_back.h's
    // orders): its MD5 ("" when unknown), size and date.
    std::string baseMd5, baseDate;
    int64_t baseSize = -1;
    // Once the drive refused this content as changed elsewhere: the copy it
    // went to beside the file, where later commits of it go too.
    cString besideId;
};

// The content replaces node's stored version as the volume sees it now:
// its ETag, MD5, size and date become content's base.
void takeBase(PendingContent& content, const CloudNode* node);

// The content length of node as its handles see it: the pending content's when
// it has some, else the stored size.
int64_t contentLength(const CloudNode* node);

// Reads up to length bytes of node's pending content from offset; the bytes
// read (0 at the end), or -1 when the spool file cannot be read.
int64_t readPending(const CloudNode* node, int64_t offset, void* data, int32_t length);

// Gives node pending content when it has none yet: empty for a new file or for
// keep 0, else the first keep bytes of its stored content, fetched from the
// drive. Returns 0 or the DOS error (writeFailureError).
int32_t preparePending(cCloudHandler& h, CloudNode* node, int64_t keep);

// Records a change of node's pending content now: it is changed, its date is now,
// and a date set before is forgotten (the change is newer).
void markChanged(CloudNode* node);

// Commits node's pending content: uploads it when it changed, then sets the date
// waiting, if any. A new file whose upload fails is withdrawn from the drive
// again (it never shows as a whole file). Returns 0 or the DOS error; the
// pending content stays as it is after a failure, to be committed later.
int32_t commitNode(cCloudHandler& h, CloudNode* node);

// Once content this volume wrote is on the drive (a commit, a queued upload's
// answer): a change read begun before must not bring back what it replaced,
// and node's open handles read this content as theirs from now on (no conflict
// with what they read before, nothing read ahead of the old content).
void takeOwnContent(cCloudHandler& h, CloudNode* node);

// After the last handle writing node has gone (with error the outcome of its
// last commit): pending content that is committed goes with its spool file;
// content that is not stays in its spool file, whose name the log gives, and
// a new file that never reached the drive is withdrawn from the volume. Returns
// true when node itself was destroyed.
bool settleNode(cCloudHandler& h, CloudNode* node, int32_t error);

// Keeps node's spool file on disk when its pending content goes, and gives its
// name in the log with why the content did not reach the drive.
void keepPendingSpool(const CloudNode* node, const char* why);

// The DOS error of a write that failed: on the local disk when localErrno is
// not 0 (ERROR_DISK_FULL for a full disk, else ERROR_DISK_NOT_VALIDATED), else
// in the cloud, as the failure table has it for changes (h.failure).
int32_t writeFailureError(const cCloudHandler& h, int localErrno = 0);
