#pragma once
// CloudNode: one remote file or folder. Made by a listing, by the making of a
// local node for an object about to be created, or by a control file. Owns the
// locks and open-file objects that hang on it. Task process only.
#include "base/carray.h"
#include "base/cstring.h"
#include "platform/dos_records.h"

#include <cstdint>
#include <memory>
#include <string>

class cBuffer;
struct PendingContent;

struct CloudNode {
    CloudNode();
    CloudNode(const CloudNode&) = delete;
    CloudNode& operator=(const CloudNode&) = delete;
    // Frees every lock record and destroys every open-file object still on it;
    // pending content that was not committed stays in its spool file.
    ~CloudNode();

    cString id; // empty for the root and for a node not yet created remotely
    // A node not yet created remotely: the id the service generated for it,
    // taken at its first create and kept for every repeat ("" until then).
    std::string newId;
    cString iconLink;
    // The title exactly as the drive holds it (UTF-8). Sent back only when the
    // object is renamed; a move keeps it.
    cString driveTitle;
    // The name the volume shows, in the local character set: distinct from every
    // other name in its folder (see folder_names.h).
    cString title;
    // What lookups compare: the title with A-Z lowered, or the title itself when
    // names are UTF-8 (see cCloudHandler::nameKey).
    cString lowerTitle;
    cString mimeType;
    cString modifiedDate; // ISO 8601 text as received
    cString parentId;     // empty when the folder is the root
    cString downloadUrl;
    cString md5Checksum; // of the stored content as the drive reported it; may be empty
    // The version of the object as this volume last saw it (its ETag); changes
    // name it in If-Match. Empty when the drive gave none.
    cString etag;
    cArray<cString> exportLinks;
    // The shared drive the object lies in ("" for My Drive and for what others
    // shared with the account): listings inside it name it.
    std::string driveId;
    // What the account may do with the object (DriveRights bits of
    // backend/listing_page.h; volume/item_rights.h applies them).
    uint8_t rights = 15; // every right (kAllRights)
    uint8_t isFolder = 0;
    // The owner's execute bit as the drive keeps it (or, for a file not yet on
    // the drive, as it will be made).
    bool executable = false;
    uint8_t listed = 0;
    // Gone from the drive (or from the listed folders) while a lock, an open
    // file or an examine cursor still held it: no path, listing or id lookup
    // finds it any more, its holders keep it until they let go
    // (volume/remote_changes.h).
    bool departed = false;
    // Stored size in bytes, kept exactly in 64 bits (the DOS side sees at most
    // the largest 32-bit value).
    int64_t fileSize = 0;
    // A document's export: the link read without asking (-1: the requester asks),
    // and the size of the export once one was made in this session (-1: unknown).
    int32_t exportChoice = -1;
    int64_t exportSize = -1;
    // Made by this mount (opened as a new file here), and when a writer last
    // closed it here (cCloudHandler::clock; negative: never): what the rule
    // for removals reads (volume/directory_changes.h).
    bool madeHere = false;
    double closedAt = -1;
    // The content the drive holds was uploaded by this mount: a rename of the
    // file over another gives its content to the other (volume/file_replace.h).
    bool writtenHere = false;
    // The name (its lowerTitle) and folder a rename here took the stored file
    // from, and when (cCloudHandler::clock; negative: none): a save through a
    // backup name gives it back (volume/file_replace.h).
    cString movedFrom, movedFromParent;
    double movedAt = -1;
    // A rename or move made here (kUpdate* bits of cCloudHandler::updateEntry)
    // while an upload of the file's content ran, whose version the change would
    // have moved: sent once the volume has taken that upload's end
    // (volume/write_back.h). The node's title, folder and driveTitle hold it.
    uint32_t changesAfterUpload = 0;
    // How often one handle cut the content that others read (volume/file_handles.h).
    uint32_t cuts = 0;
    cArray<cBuffer*> handles; // open files, oldest first; owned
    cArray<FileLock*> locks;  // locks, oldest first; owned (DOS records)
    // The content while handles change it (volume/pending_content.h); none
    // otherwise.
    std::unique_ptr<PendingContent> pending;

    // Position in the pool's order and the keys under which the pool's index
    // holds the node (kept by the handler object, not by the node).
    uint64_t poolSeq = 0;
    bool indexed = false;
    std::string indexedId, indexedParent, indexedLower;
};
