#include "volume/write_back.h"

#include "backend/upload_queue.h"
#include "support/spool_file.h"
#include "support/stored_reads.h"
#include "volume/conflicts.h"
#include "volume/drive_item_node.h"
#include "volume/failure_codes.h"
#include "volume/file_handles.h"
#include "volume/node_tree.h"
#include "volume/pending_content.h"
#include "volume/remote_changes.h"

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

namespace {
// Parked flushes of the whole volume wait under this key; a file's under its node.
const uintptr_t kSyncAllKey = reinterpret_cast<uintptr_t>(&kSyncAllKey);

// A node's address is its wait key; it cannot equal kSyncAllKey, which is the address of another
// object.
uintptr_t syncKey(const CloudNode* node) {
    return reinterpret_cast<uintptr_t>(node);
}

bool hasWriter(const CloudNode* node) {
    for (const cBuffer* handle : node->handles)
        if (handle->mode == HANDLE_WRITE) return true;
    return false;
}

void wake(cCloudHandler& h, uintptr_t key) {
    if (h.wakeHandler) h.wakeHandler(key);
}

// The node takes what the drive answered for an upload of its own content.
void takeOwnAnswer(cCloudHandler& h, CloudNode* node, const UploadAttempt& a) {
    // A rename made here while the upload ran is newer than the reply's title.
    cString title = node->title, driveTitle = node->driveTitle, lower = node->lowerTitle;
    cString parent = node->parentId;
    bool renamed = node->id.empty() &&
                   (driveTitle.c_str() != a.order.title ||
                    std::string(parent.empty() ? "root" : parent.c_str()) != a.order.parentId);
    int64_t size = a.settled ? a.end.item.fileSize : contentLength(node);
    cString date = node->modifiedDate;
    bool executable = node->executable;
    TakeUploadedItem(h, node, a.end.item, size);
    node->writtenHere = true;
    // Queued again meanwhile: the date and execute bit that follow are the
    // file's (the next upload sets them).
    if (!a.settled) {
        node->modifiedDate = date;
        node->executable = executable;
    }
    node->title = title;
    node->lowerTitle = lower;
    node->driveTitle = driveTitle;
    h.reindexNode(node);
    if (renamed) {
        uint32_t changes = kUpdateTitle | kUpdateParent;
        if (!h.updateEntry(node, changes))
            h.logLine("'" + std::string(title.c_str()) +
                      "' was renamed while it was uploaded; the drive keeps its old name "
                      "until the next change");
    }
    // Content queued again meanwhile replaces the version this upload made.
    if (node->pending) {
        node->pending->baseEtag = node->etag;
        node->pending->baseMd5 = a.end.item.md5Checksum;
        node->pending->baseDate = a.end.item.modifiedDate;
        node->pending->baseSize = a.end.item.fileSize;
    }
}

// The node learns what the drive holds after an upload of it.
void takeAnswer(cCloudHandler& h, CloudNode* node, const UploadAttempt& a) {
    if (!a.end.besideOf.empty()) {
        keptBeside(h, node, a.end.item, a.end.besideOf);
    } else {
        takeOwnAnswer(h, node, a);
    }
    takeOwnContent(h, node);
}

// The entry of key left the queue, its latest content on the drive. A writer
// still open, or a change since the content was queued, keeps the pending
// content (out of the queue, its data file removed when it goes): it is what
// the file holds, and the next close or flush queues it again (a change made
// with no writer left, a date, is queued at once).
void settle(cCloudHandler& h, uint64_t key, CloudNode* node) {
    h.queuedNodes.erase(key);
    if (node == nullptr || !node->pending) return;
    node->pending->spool->discard();
    if (hasWriter(node) || node->pending->changed || !node->pending->modifiedDate.empty() ||
        node->pending->setMode) {
        node->pending->queueKey = 0;
        if (!hasWriter(node) && queueNode(h, node) != 0)
            keepPendingSpool(node, "it could not be queued again");
        return;
    }
    node->pending.reset();
}

// The entry of a.key left the queue: its data file was gone from the cache
// folder. Content queued there that went to another entry (or with its node)
// leaves nothing behind; content this volume still holds open under the key
// is queued again from the open file, as a new entry started at once;
// anything else is lost, and the log and the next flush of the whole volume
// say so, once.
void takeDataGone(cCloudHandler& h, const UploadAttempt& a, CloudNode* node) {
    std::string path = h.uploads->journal().dataPath(a.key);
    h.queuedNodes.erase(a.key);
    auto orphan = h.orphanUploads.find(a.key);
    if (orphan != h.orphanUploads.end()) {
        orphan->second->discard();
        h.orphanUploads.erase(orphan);
        h.lostUploads++;
        h.logLine("the upload of '" + a.label + "' left queued by an earlier mount is dropped: " +
                  path + " is gone from the cache folder");
        return;
    }
    PendingContent* p = node != nullptr ? node->pending.get() : nullptr;
    if (p == nullptr || p->queueKey != a.key) return;
    p->queueKey = 0;
    p->changed = true;
    std::string reason;
    std::unique_ptr<SpoolFile> copy = SpoolFile::create(h.cacheFolder, node->title.c_str(), reason);
    std::vector<char> piece(1 << 16);
    for (int64_t offset = 0; copy && offset < p->spool->contentLength();) {
        int64_t got = p->spool->readAt(offset, piece.data(), piece.size());
        if (got <= 0 || !copy->writeAt(offset, piece.data(), static_cast<size_t>(got)))
            copy.reset();
        offset += got;
    }
    p->spool->discard();
    if (!copy) {
        h.lostUploads++;
        h.logLine("the queued content of '" + a.label + "' is gone from the cache folder (" + path +
                  ") and cannot be uploaded" + (reason.empty() ? "" : ": " + reason));
        if (!hasWriter(node)) node->pending.reset();
        return;
    }
    p->spool = std::move(copy);
    h.logLine("the queued content of '" + a.label + "' was gone from the cache folder (" + path +
              "); it is queued again from the file held open");
    if (hasWriter(node)) return;
    if (queueNode(h, node) != 0)
        keepPendingSpool(node, "it could not be queued again");
    else
        h.uploads->hurry(p->queueKey);
}
} // namespace

UploadOrder UploadOrderFor(cCloudHandler& h, CloudNode* node, const cString& modifiedDate) {
    UploadOrder order;
    order.id = node->id.c_str();
    order.newId = node->newId;
    // A new file is made with these; an existing one's copy beside it, after a
    // conflict, takes them too.
    if (node->driveTitle.empty()) h.localToUtf8(node->title, node->driveTitle);
    order.title = node->driveTitle.c_str();
    order.parentId = node->parentId.empty() ? "root" : node->parentId.c_str();
    order.executable = node->executable;
    order.setMode = node->pending != nullptr && node->pending->setMode;
    order.modifiedDate = modifiedDate.c_str();
    const PendingContent* pending = node->pending.get();
    if (!node->id.empty() && h.keepConflicts) {
        if (pending != nullptr && !pending->besideId.empty()) {
            order.besideOf = order.id;
            order.id = pending->besideId.c_str();
        } else {
            order.ifMatch = pending != nullptr ? pending->baseEtag.c_str() : node->etag.c_str();
        }
    }
    // What the drive holds in the version replaced: content the same goes as
    // metadata alone, and a change of metadata alone since is no conflict.
    if (!node->id.empty() && pending != nullptr && pending->besideId.empty()) {
        order.heldMd5 = pending->baseMd5;
        order.heldDate = pending->baseDate;
        order.heldSize = pending->baseSize;
    }
    return order;
}

void TakeUploadedItem(cCloudHandler& h, CloudNode* node, const DriveItem& item, int64_t size) {
    cString parentId = node->parentId;
    fillNode(h, item, node);
    node->parentId = parentId;
    node->fileSize = size;
    node->newId.clear();
}

bool writeBackOn(const cCloudHandler& h) {
    return h.uploads != nullptr;
}

int32_t queueNode(cCloudHandler& h, CloudNode* node) {
    PendingContent* p = node->pending.get();
    if (p == nullptr) return 0;
    // Nothing new since it was queued (or committed): what waits may go.
    if (!p->changed && p->modifiedDate.empty() && !p->setMode) {
        if (p->queueKey != 0) h.uploads->letGo(p->queueKey);
        return 0;
    }
    if (p->queueKey == 0) {
        uint64_t key = h.uploads->newKey();
        errno = 0;
        if (!p->spool->moveTo(h.uploads->journal().dataPath(key)))
            return writeFailureError(h, errno != 0 ? errno : EIO);
        p->queueKey = key;
        p->spool->keep();
        h.queuedNodes[key] = node;
    }
    errno = 0;
    // The upload keeps the date the node shows (set here, or of the last
    // change), not the moment the drive takes it: a program that saw the file's
    // time before the upload sees the same time after it.
    if (!h.uploads->put(p->queueKey, UploadOrderFor(h, node, node->modifiedDate),
                        node->title.c_str()))
        return writeFailureError(h, errno != 0 ? errno : EIO);
    // The order carries the date and the bit; a later change of the content
    // drops the date.
    p->changed = false;
    p->modifiedDate = "";
    p->setMode = false;
    return 0;
}

void holdQueued(cCloudHandler& h, CloudNode* node) {
    if (h.uploads && node->pending && node->pending->queueKey != 0)
        h.uploads->hold(node->pending->queueKey);
}

void contentChanged(cCloudHandler& h, CloudNode* node, int64_t from, int64_t to) {
    PendingContent* p = node->pending.get();
    if (!h.uploads || p == nullptr) return;
    int64_t length = p->spool->contentLength();
    if (p->queueKey != 0) {
        h.uploads->changed(p->queueKey, from, length);
        return;
    }
    if (to != length || !h.uploads->mayStream(length)) return;
    uint64_t key = h.uploads->newKey();
    if (!p->spool->moveTo(h.uploads->journal().dataPath(key))) return;
    p->spool->keep();
    p->queueKey = key;
    h.queuedNodes[key] = node;
    // Refused after all (another stream began): the close queues it as any.
    h.uploads->stream(key, UploadOrderFor(h, node, node->modifiedDate), node->title.c_str(),
                      length);
}

void withdrawQueued(cCloudHandler& h, CloudNode* node) {
    if (!h.uploads || !node->pending || node->pending->queueKey == 0) return;
    uint64_t key = node->pending->queueKey;
    std::string made;
    h.uploads->cancel(key, &made);
    if (!made.empty()) h.withdrawnIds.insert(made);
    settle(h, key, node);
}

void ownVersionMoved(cCloudHandler& h, CloudNode* node, const cString& before) {
    PendingContent* p = node->pending.get();
    if (p == nullptr || before.empty() || node->etag.sameText(before)) return;
    if (p->baseEtag.sameText(before)) p->baseEtag = node->etag;
    if (h.uploads && p->queueKey != 0)
        h.uploads->rematch(p->queueKey, before.c_str(), node->etag.c_str());
}

void retitleQueued(cCloudHandler& h, CloudNode* node) {
    if (!h.uploads || !node->pending || node->pending->queueKey == 0) return;
    h.uploads->retitle(node->pending->queueKey,
                       node->parentId.empty() ? "root" : node->parentId.c_str(),
                       node->driveTitle.c_str(), node->title.c_str());
}

bool updateAroundUploads(cCloudHandler& h, CloudNode* node, uint32_t changes) {
    uint64_t key = h.uploads && node->pending ? node->pending->queueKey : 0;
    if (key == 0) return h.updateEntry(node, changes);
    // The queue is paused around the change: it is sent on the task process,
    // not beside it (backend/beside_requests.h), so that no attempt starts
    // while it is on its way.
    h.beside.stayHere();
    if (!h.uploads->pause(key)) {
        node->changesAfterUpload |= changes;
        return true;
    }
    bool sent = h.updateEntry(node, changes | node->changesAfterUpload);
    if (sent) node->changesAfterUpload = 0;
    h.uploads->resume(key);
    return sent;
}

void applyUploads(cCloudHandler& h) {
    if (!h.uploads) return;
    bool refused = false;
    std::vector<UploadAttempt> ended = h.uploads->takeEnded();
    std::map<uint64_t, CloudNode*> taken;
    for (UploadAttempt& a : ended) {
        for (const std::string& line : a.end.logLines) h.logLine(line);
        auto found = h.queuedNodes.find(a.key);
        CloudNode* node =
            found != h.queuedNodes.end() && h.isLiveNode(found->second) ? found->second : nullptr;
        // A file removed here, or what a create of it made (the queue deletes it).
        if (a.withdrawal || a.cancelled) {
            refused = refused || a.end.failure == CloudFailure::Refused;
            continue;
        }
        if (a.dataGone) {
            takeDataGone(h, a, node);
            if (node != nullptr) wake(h, syncKey(node));
            continue;
        }
        taken[a.key] = node;
        if (!a.end.ok) {
            refused = refused || a.end.failure == CloudFailure::Refused;
            // The drive says it is full: the free space shown is read again.
            if (a.end.failure == CloudFailure::QuotaFull) h.quotaStale = true;
            h.logLine("the upload of '" + a.label + "' failed (" +
                      UploadFailureText(a.end.failure) + "); it stays queued and is tried again");
        } else if (node != nullptr) {
            takeAnswer(h, node, a);
        } else if (!a.end.besideOf.empty()) {
            keptBeside(h, nullptr, a.end.item, a.end.besideOf);
        }
        if (a.settled) {
            settle(h, a.key, node);
            auto orphan = h.orphanUploads.find(a.key);
            if (orphan != h.orphanUploads.end()) {
                orphan->second->discard();
                h.orphanUploads.erase(orphan);
            }
        }
        if (node != nullptr) wake(h, syncKey(node));
    }
    // Changes that waited for these ends go now, with the versions the
    // uploads made; then the next attempts may start.
    for (auto [key, node] : taken) {
        if (node != nullptr && h.isLiveNode(node) && node->changesAfterUpload != 0) {
            uint32_t changes = std::exchange(node->changesAfterUpload, 0);
            if (!updateAroundUploads(h, node, changes))
                h.logLine("'" + std::string(node->title.c_str()) +
                          "' was renamed while it was uploaded; the drive keeps its old name "
                          "until the next change");
            // Another attempt runs already: the changes wait for its end.
            if (node->changesAfterUpload != 0) continue;
        }
        h.uploads->resume(key);
    }
    if (refused) h.renewUploadSignIn();
    if (h.syncingAll) wake(h, kSyncAllKey);
}

void flushQueued(cCloudHandler& h, TaskCommand& cmd) {
    applyUploads(h);
    int32_t error = 0;
    if (cmd.arg1 == 0) {
        if (!h.syncingAll) {
            for (CloudNode* node : h.nodes)
                if (node->pending && !hasWriter(node) && error == 0) error = queueNode(h, node);
            h.uploads->hurry(0);
            h.syncingAll = true;
        }
        // Ends not taken yet may queue content again (its data gone): taken
        // before the answer. One answer of the queue decides each step: an
        // upload thread may end an entry at any moment.
        bool ended = error == 0 && h.uploads->hurriedAllEnded();
        if (ended) {
            applyUploads(h);
            ended = h.uploads->hurriedAllEnded();
        }
        if (error == 0 && !ended) {
            h.waitKey = kSyncAllKey;
            h.waitsFor = "the queued uploads";
            return;
        }
        h.syncingAll = false;
        if (error == 0 && (h.uploads->size() > 0 || h.lostUploads > 0))
            error = ERROR_DISK_NOT_VALIDATED;
        h.lostUploads = 0;
    } else {
        auto* handle = reinterpret_cast<cBuffer*>(cmd.arg1);
        CloudNode* node = handleNode(h, handle);
        uint64_t key = 0;
        if (node != nullptr && !handle->syncing && node->pending) {
            error = queueNode(h, node);
            key = node->pending->queueKey;
            if (error == 0 && key != 0) {
                h.uploads->hurry(key);
                handle->syncing = true;
            }
        } else if (node != nullptr && node->pending) {
            key = node->pending->queueKey;
        }
        bool waited = false;
        CloudFailure failure = CloudFailure::None;
        // One answer of the queue decides: an upload thread may end the
        // entry at any moment.
        bool stillQueued =
            error == 0 && handle->syncing && key != 0 && h.uploads->queued(key, &waited, &failure);
        if (error == 0 && handle->syncing && key != 0 && !stillQueued) {
            // Its entry left: settled, or its content queued again once the
            // end is taken.
            applyUploads(h);
            key = node->pending ? node->pending->queueKey : 0;
            stillQueued = key != 0 && h.uploads->queued(key, &waited, &failure);
        }
        if (stillQueued) {
            if (waited) {
                h.waitKey = syncKey(node);
                h.waitsFor = "the upload of '" + std::string(node->title.c_str()) + "'";
                return;
            }
            error = dosErrorFor(failure == CloudFailure::None ? CloudFailure::Service : failure,
                                CloudUse::Changing);
        }
        handle->syncing = false;
    }
    cmd.error = error;
    cmd.result = error == 0 ? DOSTRUE : DOSFALSE;
}

void drainUploads(cCloudHandler& h) {
    if (!h.uploads || h.uploads->size() == 0) return;
    h.logLine("waiting up to " + std::to_string(static_cast<int>(h.unmountWait)) + " s for " +
              std::to_string(h.uploads->size()) + " queued upload(s)");
    size_t left = h.uploads->drain(
        h.unmountWait, [&h](const std::string& line) { h.logLine(line); },
        [&h] { applyUploads(h); });
    applyUploads(h);
    if (left > 0)
        h.logLine(std::to_string(left) + " upload(s) stay queued in " +
                  h.uploads->journal().folder() + "; the next mount sends them");
}

void adoptResumedUploads(cCloudHandler& h, const std::vector<JournalRecord>& resumed) {
    size_t uploads = 0, withdrawn = 0;
    for (const JournalRecord& record : resumed) {
        if (record.withdrawn) {
            withdrawn++;
            continue;
        }
        uploads++;
        if (auto data = SpoolFile::adopt(h.uploads->journal().dataPath(record.key)))
            h.orphanUploads[record.key] = std::move(data);
    }
    if (uploads > 0)
        h.logLine("resuming " + std::to_string(uploads) +
                  " upload(s) left queued by an earlier mount");
    if (withdrawn > 0)
        h.logLine(std::to_string(withdrawn) +
                  " new file(s) removed before an earlier mount learned how their uploads "
                  "ended: what those made on the drive is deleted");
}
