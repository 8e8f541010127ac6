#pragma once
// Which drives a files.list or the change feed covers, read from
// supportsAllDrives, includeItemsFromAllDrives, corpora and driveId (or their
// older team-drive names), with the service's refusals when one is missing.
#include "service.h"

#include <httplib.h>
#include <optional>
#include <string>

namespace emu {

struct DriveScope {
    std::string driveId;    // one shared drive's items only; "": the user's corpus
    bool allDrives = false; // the user's corpus takes in the shared drives' items too
    // True when an item of shared drive itemDriveId ("" for none) is covered.
    bool covers(const std::string& itemDriveId) const {
        return driveId.empty() ? allDrives || itemDriveId.empty() : itemDriveId == driveId;
    }
    // What tells two scopes apart, for page tokens.
    std::string key() const { return driveId + (allDrives ? "+all" : ""); }
};

// The scope the request asks for; nothing (answered) when a parameter is
// refused: 400 invalid for includeItemsFromAllDrives without
// supportsAllDrives, driveId without includeItemsFromAllDrives (and, on a
// listing, without corpora=drive, or corpora=drive without driveId, or
// corpora=allDrives without includeItemsFromAllDrives), an unknown corpora;
// 404 notFound for a shared drive the account does not see.
std::optional<DriveScope> readDriveScope(Service& service, const httplib::Request& req,
                                         httplib::Response& res, bool listing);

} // namespace emu
