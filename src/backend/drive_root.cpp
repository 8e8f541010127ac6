// The folder the volume shows as its root (the root configuration key): My
// Drive's root with the volume's own folders, one shared drive, or any folder
// by its id. Task process only, once, at the start.
#include "backend/google_drive_handler.h"

#include "base/log.h"
#include "volume/own_folders.h"

namespace {
constexpr const char* kSharedPrefix = "shared:";
} // namespace

// Returns 1 with drive filled, 0 when the listing has no drive of that name, and -1 when the
// listing failed. openRoot words its message by this difference. The match is exact, and of
// several drives with one name the first listed is taken.
int cGoogleDriveHandler::findDrive(const std::string& name, DriveItem& drive) {
    ListingScope scope;
    scope.kind = ListingScope::Kind::Drives;
    ListingFetch fetch = fetchListing(
        scope, [this](const HttpRequest& request) { return runWithToken(request); }, reply,
        bearerLine());
    for (const std::string& line : fetch.logLines) logLine(line);
    if (!fetch.ok) return -1;
    for (const DriveItem& item : fetch.items)
        if (item.title == name) {
            drive = item;
            return 1;
        }
    return 0;
}

bool cGoogleDriveHandler::openRoot() {
    const std::string& root = config_.root;
    if (root.empty()) {
        if (config_.sharedFolders >= 1) addOwnFolders(*this);
        return true;
    }
    DriveItem item;
    int found;
    // For "shared:Team" the seven characters of the prefix are cut and "Team" is looked up among
    // the shared drives; a value without the prefix is taken as a folder id.
    if (root.rfind(kSharedPrefix, 0) == 0) {
        std::string name = root.substr(std::string(kSharedPrefix).size());
        // An empty name counts as not found without asking the drive.
        found = name.empty() ? 0 : findDrive(name, item);
        if (found == 0) {
            showMessage(("root=" + root + ": the account sees no shared drive named '" + name + "'")
                            .c_str());
            return false;
        }
    } else {
        found = fetchItem(cString(root.c_str()), item);
        if (found == 1 && (item.mimeType != kFolderType || item.trashed)) {
            showMessage(
                ("root=" + root + ": '" + item.title + "' is no folder outside the trash").c_str());
            return false;
        }
        if (found == 0) {
            showMessage(("root=" + root + ": the drive has no folder with this id").c_str());
            return false;
        }
    }
    // Both branches end here when the lookup itself failed, which says nothing about whether the
    // folder exists.
    if (found < 0) {
        showMessage(("root=" + root + ": the folder could not be looked up").c_str());
        return false;
    }
    // The root node changes only after every check has passed. listingScopeOf("root") reads id and
    // driveId from it, so later listings of the root go to this folder.
    rootNode.id = item.id.c_str();
    rootNode.driveId = item.driveId;
    rootNode.rights = item.rights;
    if (!item.modifiedDate.empty()) rootNode.modifiedDate = item.modifiedDate.c_str();
    LogInfo("the mount's root is '%s' (%s)", item.title.c_str(), item.id.c_str());
    return true;
}
