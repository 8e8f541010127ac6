#pragma once
// What one listing covers and the address of its pages: a folder of My Drive,
// a folder of a shared drive (the drive's own corpus), the trash, what others
// shared with the account, or the shared drives themselves. Pure functions;
// any thread.
#include <string>

struct ListingScope {
    enum class Kind {
        Folder,       // the entries of folderId ("root": My Drive's root; "": every file)
        Trash,        // everything in the trash
        SharedWithMe, // what others shared with the account
        Drives,       // the shared drives the account sees (drives.list)
    };
    Kind kind = Kind::Folder;
    std::string folderId;
    // Folder: the shared drive folderId lies in ("" for none).
    std::string driveId;
};

// The most drives.list gives on one page.
inline constexpr int kLargestDrivePage = 100;

// The path and query of the page of scope that pageToken names ("" for the
// first), asking for pageSize entries (at most kLargestDrivePage of drives)
// and, of files, the members fields names; the caller appends "&key=...". A
// listing of files carries supportsAllDrives=true, one inside a shared drive
// corpora=drive, its driveId and includeItemsFromAllDrives=true, and the
// trash's corpora=allDrives and includeItemsFromAllDrives=true.
std::string listingPath(const ListingScope& scope, int pageSize, const std::string& pageToken,
                        const std::string& fields);
