#pragma once
// The service's change feed, read from reply texts with the strict JSON reader:
// where the feed stands now, and pages of changes, each naming one file as it
// stands now or as gone. Pure functions; any thread.
#include "backend/listing_page.h"

#include <string>
#include <string_view>
#include <vector>

// One change of the feed: the file it names, as the drive holds it now.
struct DriveChange {
    std::string fileId;
    // False when the file is gone for the volume: deleted for good, or named
    // with a resource the volume cannot use (see readDriveItem). A trashed file
    // is present, with file.trashed set.
    bool present = false;
    DriveItem file; // when present
};

struct ChangePage {
    std::vector<DriveChange> changes; // in feed order
    // Exactly one is set: the token of the next page (more changes now), or the
    // token the next poll starts from (none now).
    std::string nextPageToken;
    std::string newStartPageToken;
    std::vector<std::string> skipped; // one text per change whose file is unusable
};

// Reads the answer of changes/startPageToken. False with error when it is not
// a start page token of kind drive#startPageToken with a non-empty token.
bool readStartPageToken(std::string_view text, std::string& token, std::string& error);

// Reads one page of changes. False with error when the text is not a complete
// change list: not JSON, not of kind drive#changeList, items that are not a
// list, or neither (or both) of the two tokens. An item that is not the change
// of a file is left out; a change whose file resource the volume cannot use
// counts as the file gone. Both are named in skipped.
bool readChangePage(std::string_view text, ChangePage& page, std::string& error);
