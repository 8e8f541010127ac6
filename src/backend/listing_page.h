#pragma once
// The service's file resources and listing pages, read from reply texts with
// the strict JSON reader: what the volume needs of each entry, checked, before
// any node is made from it. Pure functions; any thread.
#include "backend/json_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the account may do with a resource, as its capabilities say.
enum DriveRights : uint8_t {
    kMayEdit = 1,        // change the content, the date and the mode bit
    kMayRename = 2,      // change the title, move it within its drive
    kMayTrash = 4,       // move it to the trash
    kMayAddChildren = 8, // make or move something into the folder
    kAllRights = 15,
};

// One file resource as the volume uses it. Texts are UTF-8 as the service sent
// them.
struct DriveItem {
    std::string id;
    std::string title;
    std::string mimeType;
    std::string iconLink;
    std::string modifiedDate;
    std::string createdDate;
    std::string downloadUrl;
    std::string md5Checksum; // of the stored content; "" for folders and documents
    // The version of the resource (content and metadata) as the service names
    // it; a change sent with it in If-Match is refused (412) once the resource
    // has changed since. "" when the service sent none.
    std::string etag;
    std::vector<std::string> exportLinks; // in reply order
    int64_t fileSize = 0;                 // 0 when absent (folders, documents)
    bool trashed = false;                 // labels.trashed
    // The owner's execute bit, from the private property cirrusvol.mode (false
    // without one, or with a value that is no mode).
    bool executable = false;
    // The first parent: inRoot when it is the root, else its id ("" when the
    // resource names no parent).
    bool inRoot = false;
    std::string parentId;
    // The shared drive the resource lies in ("" for My Drive and for what
    // others shared), and whether another user shared it with the account
    // itself (sharedWithMeDate), not only through a folder above it.
    std::string driveId;
    bool sharedWithMe = false;
    // What the account may do with it (DriveRights bits): capabilities.canEdit
    // (or editable when there are no capabilities), canRename, canTrash and
    // canAddChildren. A resource that says nothing allows everything.
    uint8_t rights = kAllRights;
};

// Fills item from one file resource. False with why (a short text for the log,
// "entry ID (\"TITLE\"): what is wrong" once the id is known) when the
// resource lacks what the volume needs: a kind other than drive#file, an id
// that is missing or holds more than letters, digits, '-', '_' and '.', a
// missing title or one with a zero byte, a missing MIME type, a size that is
// negative, no decimal number or beyond kLargestFileSize, or a member of the
// wrong type. An empty title is kept (the volume names such an entry itself).
bool readDriveItem(const JsonValue& resource, DriveItem& item, std::string& why);

struct ListingPage {
    std::string nextPageToken; // "" on the last page
    std::vector<DriveItem> items;
    std::vector<std::string> skipped; // one text per entry left out, saying why
};

// Reads one listing page. False with error when the text is not a complete
// file list: not JSON, not an object of kind drive#fileList, items present but
// not an array, or a nextPageToken that is not a string. A page without items
// is an empty page. Entries that readDriveItem refuses are left out and named
// in skipped.
bool readListingPage(std::string_view text, ListingPage& page, std::string& error);

// Reads one page of drives.list as folder items: each shared drive as its root
// folder (id, name as the title, createdDate as the date, driveId its own id),
// which the account may add to and edit but never rename or trash (a drive's
// root is changed through drives.update only). False with error when the text
// is not a complete drive list; drives without a usable id or name are left
// out and named in skipped.
bool readDriveListPage(std::string_view text, ListingPage& page, std::string& error);
