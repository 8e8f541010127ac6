/*
 * Opens, writes, flushes and closes the volume's files. An open locks the node, creates a cBuffer
 * and leaves its address in the caller's FileHandle; later commands bring that address back, and
 * handleNode checks it before use. Written bytes go to the node's pending spool, shared by its
 * handles. Without write-back commitNode sends them at a flush or a writer's close; with it
 * queueNode takes them at the last writer's close or an ACTION_FLUSH_QUEUE. The node's cuts
 * counter tells older handles that the content was emptied under them.
 */
#include "volume/file_handles.h"

#include "support/stored_reads.h"

#include "volume/file_replace.h"
#include "volume/item_rights.h"
#include "volume/write_back.h"

#include "volume/lock_rules.h"
#include "volume/locks.h"
#include "volume/pending_content.h"
#include "volume/remote_changes.h"
#include "volume/trash_folder.h"

#include <cerrno>
#include <memory>

// The handle leaves the node's list before it is retired, so the list does not keep its address.
// False means that it was not one of node's handles.
bool removeHandle(cCloudHandler& h, CloudNode* node, cBuffer* handle) {
    int32_t index = node->handles.indexOf(handle);
    if (index < 0) return false;
    node->handles.removeAt(static_cast<uint32_t>(index));
    retireHandle(h, handle);
    return true;
}

// Sorts an address by looking it up only, without reading what it points to. A live lock passed
// where a handle belongs gives ERROR_OBJECT_WRONG_TYPE, an address in neither set
// ERROR_INVALID_LOCK.
int32_t handleError(cCloudHandler& h, intptr_t address) {
    if (h.liveHandles.count(reinterpret_cast<const cBuffer*>(address)) != 0) return 0;
    return h.liveLocks.count(reinterpret_cast<const FileLock*>(address)) != 0
               ? ERROR_OBJECT_WRONG_TYPE
               : ERROR_INVALID_LOCK;
}

// Each pointer is checked before the next is read through it: the handle before its lock, the lock
// before its fl_Key, and the key against the live nodes. This order must stay, as the address
// comes from the caller.
CloudNode* handleNode(cCloudHandler& h, cBuffer* handle) {
    if (handle == nullptr || h.liveHandles.count(handle) == 0 || handle->lock == nullptr ||
        h.liveLocks.count(handle->lock) == 0)
        return nullptr;
    auto* node = reinterpret_cast<CloudNode*>(handle->lock->fl_Key);
    return node != nullptr && h.isLiveNode(node) ? node : nullptr;
}

// Splits an action into the plain action, the lock's access and the posix flag. Only the plain
// ACTION_FINDOUTPUT locks exclusively; the _SHARED actions share the lock and set posix, which
// exempts the handle from cutUnder.
OpenMode openMode(intptr_t action) {
    switch (action) {
    case ACTION_FINDINPUT_SHARED:
        return {ACTION_FINDINPUT, SHARED_LOCK, true};
    case ACTION_FINDUPDATE_SHARED:
        return {ACTION_FINDUPDATE, SHARED_LOCK, true};
    case ACTION_FINDOUTPUT_SHARED:
        return {ACTION_FINDOUTPUT, SHARED_LOCK, true};
    case ACTION_FINDOUTPUT:
        return {ACTION_FINDOUTPUT, EXCLUSIVE_LOCK, false};
    default:
        return {static_cast<LONG>(action), SHARED_LOCK, false};
    }
}

namespace {
// A stored file has content to download (possibly none); a document only exports.
bool readable(const CloudNode* node) {
    // An empty stored file counts through its download URL. A new file that never reached the
    // drive has none of the three, which is why callers also accept node->pending.
    return node->fileSize != 0 || node->exportLinks.count() > 0 || !node->downloadUrl.empty();
}

// A document exists only in the service's formats: it has no content to write.
bool isDocument(const CloudNode* node) {
    return node->exportLinks.count() > 0 && node->fileSize == 0 && node->downloadUrl.empty();
}

// A document being exported holds its content in its first handle.
bool busyExporting(const CloudNode* node) {
    // openExisting and volumeFhFromLock both ask this before they attach a handle, so none joins a
    // running export.
    return node->handles.count() > 0 && node->handles[0]->mode == HANDLE_EXPORT;
}

// Ownership passes to fh_Arg1 only on success, which leaves the unique_ptr empty. On false nothing
// has been registered and the caller still owns the handle, so it can release the lock through it.
bool attach(cCloudHandler& h, CloudNode* node, std::unique_ptr<cBuffer>& handle,
            intptr_t fileHandle) {
    if (!node->handles.add(handle.get())) return false;
    h.liveHandles.insert(handle.get());
    // A new writer may change content already waiting for upload, so the queue holds it back.
    if (handle->mode == HANDLE_WRITE) holdQueued(h, node);
    setLockHolder(h, handle->lock, handle.get());
    reinterpret_cast<FileHandle*>(fileHandle)->fh_Arg1 =
        reinterpret_cast<intptr_t>(handle.release());
    return true;
}

// True while a handle writes node.
bool beingWrittenBy(const CloudNode* node) {
    for (const cBuffer* handle : node->handles)
        if (handle->mode == HANDLE_WRITE) return true;
    return false;
}

// Withdraws a new file's local node that never reached the cloud.
void withdraw(cCloudHandler& h, CloudNode* node) {
    // The node is destroyed only once detachNode has taken it out of the tree. Its lock must be
    // released before this call.
    if (h.detachNode(node)) destroyNode(h, node);
}

// Opens an existing object into handle: for input as a reader, for output or
// update as a writer (output empties the content). Returns 0 or the DOS error.
int32_t openExisting(cCloudHandler& h, CloudNode* node, const OpenMode& open, cBuffer& handle) {
    LONG action = open.action;
    if (node->isFolder) return ERROR_OBJECT_WRONG_TYPE;
    // Pending content makes a file readable even when the drive holds nothing for it yet.
    if (action == ACTION_FINDINPUT && !readable(node) && !node->pending)
        return ERROR_OBJECT_WRONG_TYPE;
    if (action != ACTION_FINDINPUT && (isDocument(node) || inTrash(h, node)))
        return ERROR_WRITE_PROTECTED;
    // What the account may only read is refused before anything is written
    // or queued.
    if (action != ACTION_FINDINPUT && refusalOf(h, node, ItemChange::Content) != 0)
        return ERROR_WRITE_PROTECTED;
    if (busyExporting(node)) return ERROR_OBJECT_IN_USE;
    // The lock comes after all refusals, so none of them has a lock to give back.
    if ((handle.lock = newLock(h, node, open.access)) == nullptr) return ERROR_OBJECT_IN_USE;
    // Records what this handle starts from: the cut count for cutUnder and the content version for
    // noticing a change on the drive.
    handle.cutsSeen = node->cuts;
    handle.pinnedVersion = contentVersion(node);
    if (action == ACTION_FINDINPUT) {
        // A document has size 0 and export links, so it is read through an export; a stored file
        // of 0 bytes without links gets HANDLE_READ.
        handle.mode =
            node->fileSize == 0 && node->exportLinks.count() > 0 ? HANDLE_EXPORT : HANDLE_READ;
        return 0;
    }
    handle.mode = HANDLE_WRITE;
    if (action != ACTION_FINDOUTPUT) return 0;
    // Output replaces the content: the file is empty from now on.
    int32_t error = preparePending(h, node, 0);
    // Pending content may already be there from earlier writes, so it is cut as well; preparing it
    // with 0 does not empty it.
    if (error == 0 && !node->pending->spool->resize(0)) error = writeFailureError(h, errno);
    if (error != 0) {
        // The failed open gives its lock back and clears the pointer, so the discarded handle does
        // not refer to it.
        releaseLock(h, node, handle.lock);
        handle.lock = nullptr;
        return error;
    }
    markChanged(node);
    if (writeBackOn(h)) contentChanged(h, node, 0, 0);
    // With cuts at 2, a reader that saw 2 is out of step once this makes it 3. The opening handle
    // takes the new count just below, or its own first write would be refused.
    node->cuts++;
    handle.cutsSeen = node->cuts;
    return 0;
}

// A new file: a local node with its first (exclusive) lock and empty pending
// content; it reaches the drive at its first commit.
CloudNode* openNew(cCloudHandler& h, TaskCommand& cmd, const OpenMode& open, cBuffer& handle,
                   int32_t& error) {
    // The node is created together with its lock, which has open.access: shared for the _SHARED
    // actions, exclusive for ACTION_FINDOUTPUT.
    CloudNode* node = createLocalNode(h, cmd.arg2, cmd.text, open.access, error);
    if (node == nullptr) return nullptr;
    handle.lock = node->locks[0];
    handle.mode = HANDLE_WRITE;
    error = preparePending(h, node, 0);
    if (error == 0) {
        markChanged(node);
        // isScratch relies on this mark to tell files made by this mount from stored ones.
        node->madeHere = true;
        return node;
    }
    // The lock goes first, then the node it points to.
    releaseLock(h, node, handle.lock);
    handle.lock = nullptr;
    withdraw(h, node);
    return nullptr;
}
} // namespace

// Opens an existing object or creates a new file, then attaches the handle. Each step runs only
// while error is 0, and a late failure undoes the earlier steps.
void volumeOpen(cCloudHandler& h, TaskCommand& cmd) {
    OpenMode open = openMode(cmd.arg3);
    Resolution found = resolveFromLock(h, cmd.arg2, cmd.text);
    CloudNode* node = found.node;
    auto handle = std::make_unique<cBuffer>();
    handle->posix = open.posix;
    int32_t error = 0;
    bool created = false;
    if (node != nullptr) {
        error = openExisting(h, node, open, *handle);
    } else if (found.error == ERROR_INVALID_LOCK || found.error == ERROR_OBJECT_WRONG_TYPE) {
        // A bad lock or a path through something of the wrong type is reported as it is; only
        // other lookup failures let an output or update open create the file.
        error = found.error;
    } else if (open.action == ACTION_FINDINPUT) {
        error = ERROR_OBJECT_NOT_FOUND;
    } else {
        node = openNew(h, cmd, open, *handle, error);
        created = node != nullptr;
    }
    // attach empties the unique_ptr on success, so the plain pointer is kept for the use after it.
    cBuffer* opened = handle.get();
    if (error == 0 && !attach(h, node, handle, cmd.arg1)) {
        // The handle was not attached, so its lock is released here, and a node made by this open
        // is withdrawn. An existing node stays.
        releaseLock(h, node, handle->lock);
        if (created) withdraw(h, node);
        error = ERROR_NO_FREE_STORE;
    }
    if (error == 0 && open.action == ACTION_FINDINPUT &&
        h.readingPrograms.readsNext(TaskName(cmd.sender)))
        beginSmallFileAtOpen(h, opened, node);
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

// Ends the handle even when the commit or the queueing fails: the caller gets the error, but the
// address is no longer valid.
void volumeClose(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    if (node == nullptr) {
        cmd.result = DOSFALSE;
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    // Read now, because the handle is retired before the answer is complete.
    bool writer = handle->mode == HANDLE_WRITE;
    // Only a stored file with bytes counts here: a reader of an empty one has nothing to read, and
    // pending content is local.
    if (handle->mode == HANDLE_READ && !handle->readFrom && !node->pending && node->fileSize > 0)
        h.readingPrograms.notRead(TaskName(cmd.sender));
    // What a writer changed reaches the drive at close at the latest (the
    // writer learns when it did not), or goes into the write-back queue at the
    // last writer's close.
    bool queue = writer && writeBackOn(h);
    int32_t error = writer && !queue ? commitNode(h, node) : 0;
    releaseLock(h, node, handle->lock);
    handle->lock = nullptr;
    removeHandle(h, node, handle);
    // Starts the period in which isScratch treats a file made here as a scratch file.
    if (writer) node->closedAt = h.clock();
    // Asked after removeHandle so that this handle does not count. Of two writers, the first to
    // close queues nothing and the second queues the node.
    if (queue && !beingWrittenBy(node)) error = queueNode(h, node);
    // Once settleNode reports the node gone it must not be used again, hence the test before
    // keepBackupAside.
    bool gone = writer && settleNode(h, node, error);
    // A save that keeps its backup: the stored file takes back its name.
    if (queue && !gone && error == 0) keepBackupAside(h, node);
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

// Takes one of three ways: ACTION_FLUSH_QUEUE with write-back queues the handle's file, any other
// flush with write-back is answered by flushQueued, and without write-back the content is
// committed here. A reader's handle has nothing to send and succeeds.
void volumeFlush(cCloudHandler& h, TaskCommand& cmd) {
    if (writeBackOn(h) && cmd.arg3 == ACTION_FLUSH_QUEUE) {
        auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
        CloudNode* node = handleNode(h, handle);
        cmd.error = node == nullptr                ? handleError(h, cmd.arg1)
                    : handle->mode == HANDLE_WRITE ? queueNode(h, node)
                                                   : 0;
        // The descriptor closed was a copy: the handle stays open and may
        // write more (a shell's redirection around its commands), so the
        // journalled content waits for the handle's close or an fsync.
        if (cmd.error == 0 && handle->mode == HANDLE_WRITE) holdQueued(h, node);
        cmd.result = cmd.error == 0 ? DOSTRUE : DOSFALSE;
        return;
    }
    if (writeBackOn(h)) {
        flushQueued(h, cmd);
        return;
    }
    int32_t error = 0;
    if (cmd.arg1 != 0) {
        auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
        CloudNode* node = handleNode(h, handle);
        if (node == nullptr)
            error = handleError(h, cmd.arg1);
        else if (handle->mode == HANDLE_WRITE)
            error = commitNode(h, node);
    } else {
        // Without a handle every node is committed. A failure does not stop the loop, and the
        // first error is the one reported: if the second of three nodes fails, the third is still
        // sent.
        for (CloudNode* node : h.nodes) {
            int32_t e = commitNode(h, node);
            if (error == 0) error = e;
        }
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

// Writes into the pending spool at the handle's own position; nothing is sent to the drive from
// here.
void volumeWrite(cCloudHandler& h, TaskCommand& cmd) {
    auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
    CloudNode* node = handleNode(h, handle);
    auto length = static_cast<int32_t>(cmd.arg3);
    if (node == nullptr) {
        cmd.result = -1;
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    if (handle->mode != HANDLE_WRITE) {
        // A handle opened for reading takes no bytes.
        cmd.error = ERROR_WRITE_PROTECTED;
        return;
    }
    // The position belongs to content that another open has emptied since, so writing there would
    // mix the old file into the new one. Posix handles go on.
    if (cutUnder(node, handle)) {
        cmd.result = -1;
        cmd.error = ERROR_OBJECT_IN_USE;
        return;
    }
    // Zero bytes succeed without preparing pending content, so such a write does not fetch the
    // file or mark it changed.
    if (length <= 0) {
        cmd.error = length < 0 ? ERROR_SEEK_ERROR : 0;
        return;
    }
    // Changing part of a stored file needs the rest of it: fetched first.
    int32_t error = preparePending(h, node, node->fileSize);
    if (error != 0) {
        cmd.error = error;
        return;
    }
    // Cleared so that an error left by an earlier call is not taken for this one's. A failure that
    // sets no errno is reported as EIO.
    errno = 0;
    if (!node->pending->spool->writeAt(handle->position, reinterpret_cast<const void*>(cmd.arg2),
                                       static_cast<size_t>(length))) {
        cmd.error = writeFailureError(h, errno != 0 ? errno : EIO);
        return;
    }
    // Marked only after the spool took the bytes, so a failed write does not count as a change.
    markChanged(node);
    // The range is taken before the position moves: 50 bytes at position 100 report 100 to 150,
    // and the next write starts at 150.
    if (writeBackOn(h)) contentChanged(h, node, handle->position, handle->position + length);
    handle->position += length;
    cmd.result = length;
}

// Gives the caller a further, shared lock on the open file's node; the handle keeps its own.
void volumeCopyDirFh(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1));
    if (node == nullptr) {
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    replyWithNewLock(h, cmd, node, SHARED_LOCK);
}

// Makes a reading handle out of an existing lock. No new lock is taken: on success the handle
// holds the caller's lock and volumeClose releases it, while on failure the lock stays with the
// caller.
void volumeFhFromLock(cCloudHandler& h, TaskCommand& cmd) {
    LockTarget target = lockTarget(h, cmd.arg2);
    CloudNode* node = target.node;
    if (node == nullptr || cmd.arg1 == 0) {
        cmd.result = DOSFALSE;
        cmd.error = node == nullptr ? target.error : ERROR_REQUIRED_ARG_MISSING;
        return;
    }
    int32_t error = 0;
    // A target without a lock of its own has nothing to hand over to the handle, and a folder
    // cannot be read as a file.
    if (target.lock == nullptr || node->isFolder || (!readable(node) && !node->pending))
        error = ERROR_OBJECT_WRONG_TYPE;
    else if (busyExporting(node))
        error = ERROR_OBJECT_IN_USE;
    if (error == 0) {
        auto handle = std::make_unique<cBuffer>();
        handle->mode = HANDLE_READ;
        // Pinned at this moment, not when the lock was taken: changes made between the two belong
        // to what the handle reads.
        handle->pinnedVersion = contentVersion(node);
        handle->lock = target.lock;
        handle->cutsSeen = node->cuts;
        if (!attach(h, node, handle, cmd.arg1)) error = ERROR_NO_FREE_STORE;
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void volumeParentFh(cCloudHandler& h, TaskCommand& cmd) {
    CloudNode* node = handleNode(h, reinterpret_cast<cBuffer*>(cmd.arg1));
    if (node == nullptr) {
        cmd.error = handleError(h, cmd.arg1);
        return;
    }
    volumeParentOfNode(h, node, cmd);
}

// True when the file was emptied by an output open after this handle last noted the count. A
// handle that saw 2 is cut under as soon as the node's count is 3.
bool cutUnder(const CloudNode* node, const cBuffer* handle) {
    return !handle->posix && handle->cutsSeen != node->cuts;
}

// Changes the access of a lock given directly or through a FileHandle. The checks come first and
// fl_Access is written last, so a refused change leaves the lock as it was.
void volumeChangeMode(cCloudHandler& h, TaskCommand& cmd) {
    FileLock* lock = nullptr;
    CloudNode* node = nullptr;
    int32_t error = 0;
    if (cmd.arg1 == CHANGE_LOCK) {
        LockTarget target = lockTarget(h, cmd.arg2);
        lock = target.lock;
        node = target.node;
        // The lookup's own error comes first; a target that has neither a lock nor an error is
        // answered with ERROR_INVALID_LOCK.
        error = lock == nullptr ? (target.error != 0 ? target.error : ERROR_INVALID_LOCK) : 0;
    } else if (cmd.arg1 == CHANGE_FH && cmd.arg2 != 0) {
        auto* fh = reinterpret_cast<FileHandle*>(cmd.arg2);
        auto* handle = reinterpret_cast<cBuffer*>(fh->fh_Arg1);
        node = handleNode(h, handle);
        if (node == nullptr)
            error = handleError(h, fh->fh_Arg1);
        else
            lock = handle->lock;
    } else {
        error = ERROR_BAD_NUMBER;
    }
    LONG access = 0;
    if (error == 0) {
        // Both lock access values and open modes are accepted. MODE_NEWFILE asks for exclusive
        // access, matching the lock of a plain ACTION_FINDOUTPUT; the other two modes share.
        if (cmd.arg3 == EXCLUSIVE_LOCK || cmd.arg3 == MODE_NEWFILE)
            access = EXCLUSIVE_LOCK;
        else if (cmd.arg3 == SHARED_LOCK || cmd.arg3 == MODE_OLDFILE || cmd.arg3 == MODE_READWRITE)
            access = SHARED_LOCK;
        else
            error = ERROR_BAD_NUMBER;
    }
    // Exclusive only while this lock is the node's only one.
    if (error == 0 && access == EXCLUSIVE_LOCK && node->locks.count() != 1)
        error = ERROR_OBJECT_IN_USE;
    if (error == 0) lock->fl_Access = access;
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}
