/*
 * Holds the member names each kind of API reply can have, and tells from a request's method and
 * path which kind its reply will be. A caller first asks replyKind for the kind, then schemaOf for
 * the schema, and walks from there through pointers to nested schemas. Both lookups fail softly,
 * with an empty string or a null pointer, so a path not listed here goes without a check of its
 * field names. The tables are built once and only read afterwards.
 */
#include "resource_schema.h"

#include "faults.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace emu {

namespace {
using Nested = std::initializer_list<std::pair<const char*, const Schema*>>;

// Builds a schema whose plain names map to a null pointer and whose nested names map to the schema
// of their own members. Nested names are stored second, so a name given in both lists ends up with
// its nested schema. Only the address of sub is kept, so what it points at must outlive the
// result.
Schema make(std::initializer_list<const char*> plain, Nested nested = {}) {
    Schema schema;
    for (const char* name : plain) schema.members[name] = nullptr;
    for (const auto& [name, sub] : nested) schema.members[name] = sub;
    return schema;
}

// The schemas refer to one another by address, so the object has to stay where it was built: the
// pointers in a copy would still lead into the original. Sharing by address also means that a name
// added to one schema appears wherever that schema is nested.
struct Schemas {
    // Lists no names and has its flag set, which make does not do. Members whose inner names are
    // not spelled out here, such as properties or exportLinks, point at it.
    Schema open{{}, true};
    Schema user =
        make({"kind", "displayName", "isAuthenticatedUser", "permissionId", "emailAddress"},
             {{"picture", &open}});
    Schema permission = make({"kind", "etag", "id", "selfLink", "name", "emailAddress", "domain",
                              "role", "additionalRoles", "type", "value", "authKey", "withLink",
                              "photoLink", "expirationDate", "deleted", "pendingOwner", "view"},
                             {{"teamDrivePermissionDetails", &open}, {"permissionDetails", &open}});
    Schema parentReference = make({"kind", "id", "selfLink", "parentLink", "isRoot"});
    Schema childReference = make({"kind", "id", "selfLink", "childLink"});
    Schema labels = make({"starred", "hidden", "trashed", "restricted", "viewed", "modified"});
    // Reached in three ways: as a reply of its own, as the items of fileList and as the file
    // member of change. A member added to the file resource has to be listed here too, or a fields
    // parameter that names it is checked against a list without it.
    Schema file = make({"kind",
                        "id",
                        "etag",
                        "selfLink",
                        "webContentLink",
                        "webViewLink",
                        "alternateLink",
                        "embedLink",
                        "defaultOpenWithLink",
                        "iconLink",
                        "hasThumbnail",
                        "thumbnailLink",
                        "thumbnailVersion",
                        "title",
                        "mimeType",
                        "description",
                        "createdDate",
                        "modifiedDate",
                        "modifiedByMeDate",
                        "lastViewedByMeDate",
                        "markedViewedByMeDate",
                        "sharedWithMeDate",
                        "version",
                        "downloadUrl",
                        "permissionIds",
                        "originalFilename",
                        "fileExtension",
                        "fullFileExtension",
                        "md5Checksum",
                        "sha1Checksum",
                        "sha256Checksum",
                        "fileSize",
                        "quotaBytesUsed",
                        "ownerNames",
                        "teamDriveId",
                        "driveId",
                        "lastModifyingUserName",
                        "ownedByMe",
                        "editable",
                        "canComment",
                        "canReadRevisions",
                        "shareable",
                        "copyable",
                        "writersCanShare",
                        "shared",
                        "explicitlyTrashed",
                        "trashedDate",
                        "appDataContents",
                        "headRevisionId",
                        "folderColorRgb",
                        "spaces",
                        "isAppAuthorized",
                        "hasAugmentedPermissions",
                        "copyRequiresWriterPermission",
                        "resourceKey"},
                       {{"labels", &labels},
                        {"parents", &parentReference},
                        {"owners", &user},
                        {"lastModifyingUser", &user},
                        {"sharingUser", &user},
                        {"trashingUser", &user},
                        {"userPermission", &permission},
                        {"permissions", &permission},
                        {"exportLinks", &open},
                        {"openWithLinks", &open},
                        {"thumbnail", &open},
                        {"indexableText", &open},
                        {"properties", &open},
                        {"capabilities", &open},
                        {"imageMediaMetadata", &open},
                        {"videoMediaMetadata", &open},
                        {"shortcutDetails", &open},
                        {"contentRestrictions", &open},
                        {"linkShareMetadata", &open},
                        {"labelInfo", &open}});
    // The items entry points straight at the schema of one element, with no level for the array
    // between them. The path items, labels, starred therefore leads from fileList to file to
    // labels, where starred is a plain name.
    Schema fileList =
        make({"kind", "etag", "selfLink", "nextPageToken", "nextLink", "incompleteSearch"},
             {{"items", &file}});
    Schema about =
        make({"kind", "etag", "selfLink", "name", "quotaBytesTotal", "quotaBytesUsed",
              "quotaBytesUsedAggregate", "quotaBytesUsedInTrash", "quotaType", "largestChangeId",
              "remainingChangeIds", "rootFolderId", "domainSharingPolicy", "permissionId",
              "isCurrentAppInstalled", "languageCode", "folderColorPalette", "canCreateTeamDrives",
              "canCreateDrives"},
             {{"user", &user},
              {"quotaBytesByService", &open},
              {"importFormats", &open},
              {"exportFormats", &open},
              {"additionalRoleInfo", &open},
              {"features", &open},
              {"maxUploadSizes", &open},
              {"teamDriveThemes", &open},
              {"driveThemes", &open}});
    Schema change = make({"kind", "id", "fileId", "selfLink", "deleted", "modificationDate", "type",
                          "teamDriveId", "driveId", "changeType"},
                         {{"file", &file}, {"teamDrive", &open}, {"drive", &open}});
    // Nests two levels deep: items leads to change, and its file member to the full file schema.
    Schema changeList = make({"kind", "etag", "selfLink", "nextPageToken", "nextLink",
                              "largestChangeId", "newStartPageToken"},
                             {{"items", &change}});
    Schema startPageToken = make({"kind", "startPageToken"});
    Schema childList = make({"kind", "etag", "selfLink", "nextPageToken", "nextLink"},
                            {{"items", &childReference}});
    Schema parentList = make({"kind", "etag", "selfLink"}, {{"items", &parentReference}});
    Schema generatedIds = make({"kind", "space", "ids"});
    Schema drive =
        make({"kind", "id", "name", "themeId", "colorRgb", "backgroundImageLink", "createdDate",
              "hidden", "orgUnitId"},
             {{"capabilities", &open}, {"restrictions", &open}, {"backgroundImageFile", &open}});
    Schema driveList = make({"kind", "nextPageToken"}, {{"items", &drive}});

    // Names the schemas that can be a whole reply; user, permission and labels are absent because
    // they occur only nested in others. Each kind in kPathKinds needs an entry here, since without
    // one schemaOf gives null and the names in fields go unchecked.
    std::map<std::string, const Schema*> byKind = {{"drive#file", &file},
                                                   {"drive#fileList", &fileList},
                                                   {"drive#about", &about},
                                                   {"drive#change", &change},
                                                   {"drive#changeList", &changeList},
                                                   {"drive#startPageToken", &startPageToken},
                                                   {"drive#childList", &childList},
                                                   {"drive#parentList", &parentList},
                                                   {"drive#generatedIds", &generatedIds},
                                                   {"drive#drive", &drive},
                                                   {"drive#driveList", &driveList},
                                                   {"drive#childReference", &childReference},
                                                   {"drive#parentReference", &parentReference}};
};

const Schemas& schemas() {
    // Built on the first call, which the language makes safe when several threads arrive together.
    // Being const from then on, it can be read without a lock, as the fields check before routing
    // does.
    static const Schemas all;
    return all;
}

// The API's paths, most specific first: method ("" for any), path glob, kind.
struct PathKind {
    const char* method;
    const char* pattern;
    const char* kind;
};
// The first row that fits wins, so the order matters. The generateIds and startPageToken rows have
// to precede the rows ending in a star that would also match their paths, and a GET row has to
// precede the row for any method on the same path.
const PathKind kPathKinds[] = {
    {"GET", "/drive/v2/files", "drive#fileList"},
    {"", "/drive/v2/files", "drive#file"},
    {"GET", "/drive/v2/files/*/children", "drive#childList"},
    {"", "/drive/v2/files/*/children*", "drive#childReference"},
    {"GET", "/drive/v2/files/*/parents", "drive#parentList"},
    {"", "/drive/v2/files/*/parents*", "drive#parentReference"},
    {"GET", "/drive/v2/files/generateIds", "drive#generatedIds"},
    {"", "/drive/v2/files/*", "drive#file"},
    {"", "/upload/drive/v2/files*", "drive#file"},
    {"", "/drive/v2/about", "drive#about"},
    {"GET", "/drive/v2/drives", "drive#driveList"},
    {"", "/drive/v2/drives/*", "drive#drive"},
    {"", "/drive/v2/changes/startPageToken", "drive#startPageToken"},
    {"", "/drive/v2/changes", "drive#changeList"},
    {"", "/drive/v2/changes/*", "drive#change"},
};
} // namespace

// The pointer leads into the static tables, so it stays valid and the caller must not free it.
// Null stands for an unknown kind, including the empty string that replyKind gives when no row
// fits.
const Schema* schemaOf(const std::string& kind) {
    const auto& byKind = schemas().byKind;
    auto it = byKind.find(kind);
    return it == byKind.end() ? nullptr : it->second;
}

std::string replyKind(const std::string& method, const std::string& path) {
    // GET on /drive/v2/files stops at the first row and gives drive#fileList; POST on the same
    // path fails that row's method test and takes the second, drive#file. The method is compared
    // exactly, case included.
    for (const PathKind& entry : kPathKinds)
        if ((entry.method[0] == 0 || method == entry.method) &&
            globMatch(entry.pattern, path.c_str()))
            return entry.kind;
    return "";
}

} // namespace emu
