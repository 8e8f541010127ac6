#include "backend/listing_scope.h"

#include "backend/url_encoding.h"

#include <algorithm>

namespace {
// The q parameter of a listing of files, percent-encoded.
std::string queryOf(const ListingScope& scope) {
    switch (scope.kind) {
    case ListingScope::Kind::Trash:
        return "trashed%3Dtrue";
    case ListingScope::Kind::SharedWithMe:
        return "sharedWithMe+and+trashed+%3D+false";
    case ListingScope::Kind::Folder:
    case ListingScope::Kind::Drives:
        break;
    }
    if (scope.folderId.empty()) return "trashed%3Dfalse";
    if (scope.folderId == "root") return "trashed%3Dfalse+and+'root'+in+parents";
    return "trashed%3Dfalse+and+'" + percentEncode(scope.folderId.c_str()) + "'+in+parents";
}
} // namespace

std::string listingPath(const ListingScope& scope, int pageSize, const std::string& pageToken,
                        const std::string& fields) {
    std::string token = pageToken.empty() ? "" : "&pageToken=" + percentEncode(pageToken.c_str());
    if (scope.kind == ListingScope::Kind::Drives)
        return "/drive/v2/drives?maxResults=" +
               std::to_string(std::clamp(pageSize, 1, kLargestDrivePage)) + token;
    std::string drive;
    if (scope.kind == ListingScope::Kind::Folder && !scope.driveId.empty())
        drive = "&corpora=drive&driveId=" + percentEncode(scope.driveId.c_str()) +
                "&includeItemsFromAllDrives=true";
    // The trash shows what was removed in the shared drives too, each drive's
    // trash beside My Drive's.
    if (scope.kind == ListingScope::Kind::Trash)
        drive = "&corpora=allDrives&includeItemsFromAllDrives=true";
    return "/drive/v2/files?maxResults=" + std::to_string(pageSize) + token +
           "&q=" + queryOf(scope) + drive +
           "&supportsAllDrives=true&fields=" + percentEncode(fields.c_str());
}
