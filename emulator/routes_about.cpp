// The account record: the user, the quota, the largest change id and what the
// service converts, exports and takes.
#include "render.h"
#include "replies.h"
#include "routes.h"

#include <utility>
#include <vector>

namespace emu {

namespace {
// What about tells of conversions: each source type with the types it goes to.
ojson conversions(const std::vector<std::pair<std::string, std::vector<std::string>>>& table) {
    ojson list = ojson::array();
    // The table is a vector of pairs, so the array lists the sources in the order the caller wrote
    // them.
    for (const auto& [source, targets] : table)
        list.push_back({{"source", source}, {"targets", targets}});
    return list;
}

// Each source type converts to a single kind of document, so the three one-element lists are
// shared between rows: text/csv, for example, becomes a source with kSpreadsheetMime as its only
// target.
ojson importFormatsMember() {
    const std::vector<std::string> document = {kDocumentMime};
    const std::vector<std::string> spreadsheet = {kSpreadsheetMime};
    const std::vector<std::string> presentation = {kPresentationMime};
    return conversions(
        {{"text/plain", document},
         {"text/html", document},
         {"application/rtf", document},
         {"application/vnd.oasis.opendocument.text", document},
         {"application/msword", document},
         {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", document},
         {"text/csv", spreadsheet},
         {"text/tab-separated-values", spreadsheet},
         {"application/x-vnd.oasis.opendocument.spreadsheet", spreadsheet},
         {"application/vnd.ms-excel", spreadsheet},
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", spreadsheet},
         {"application/vnd.oasis.opendocument.presentation", presentation},
         {"application/vnd.ms-powerpoint", presentation},
         {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
          presentation},
         {"image/jpeg", document},
         {"image/png", document},
         {"application/pdf", document}});
}

// The export formats of every kind of document, as the files' exportLinks offer them.
ojson exportFormatsMember() {
    std::vector<std::pair<std::string, std::vector<std::string>>> table;
    for (const char* kind :
         {kDocumentMime, kSpreadsheetMime, kPresentationMime, kDrawingMime, kFormMime}) {
        std::vector<std::string> targets;
        // exportFormats() yields pairs of format name and MIME type; only the type goes into the
        // targets, and the short name is dropped. Reading the formats from that function keeps
        // this list in step with it when a format is added.
        for (const auto& [format, mime] : exportFormats(kind)) targets.push_back(mime);
        table.push_back({kind, targets});
    }
    return conversions(table);
}

// Sizes are decimal strings of bytes, like the quota numbers in getAbout(): "10485760" is 10 *
// 1024 * 1024, or 10 MiB, and "2097152" is 2 MiB. The "*" row is the general entry beside the
// types named above it.
ojson maxUploadSizesMember() {
    ojson list = ojson::array();
    for (const auto& [type, size] :
         std::vector<std::pair<const char*, const char*>>{{kDocumentMime, "10485760"},
                                                          {kSpreadsheetMime, "104857600"},
                                                          {kPresentationMime, "104857600"},
                                                          {kDrawingMime, "2097152"},
                                                          {"application/pdf", "10485760"},
                                                          {"*", "5242880000000"}})
        list.push_back({{"type", type}, {"size", size}});
    return list;
}
} // namespace

// Builds the record anew for each request from the current DriveState, so a quota set through
// adminSetQuota() shows in the next answer. The account, quota, root folder and change id come
// from that state; the other members are constants or format tables.
void getAbout(Service& service, const httplib::Request&, httplib::Response& res) {
    const DriveState& st = service.drive;
    ojson j;
    j["kind"] = "drive#about";
    // Derived from the bytes used: with 0 bytes in use the text hashed is "about0". The first 27
    // hex digits are kept, inside the double quotes that are part of an HTTP ETag.
    j["etag"] = "\"" + md5Hex("about" + std::to_string(st.bytesUsed())).substr(0, 27) + "\"";
    j["selfLink"] = service.baseUrl() + "/drive/v2/about";
    j["name"] = st.userName;
    j["user"] = {{"kind", "drive#user"},
                 {"displayName", st.userName},
                 {"isAuthenticatedUser", true},
                 {"permissionId", "00000000000000000001"},
                 {"emailAddress", st.userEmail}};
    // Byte counts and change ids go out as strings, because a JSON reader that holds numbers as
    // doubles loses exactness above 2^53.
    j["quotaBytesTotal"] = std::to_string(st.quotaTotal);
    j["quotaBytesUsed"] = std::to_string(st.bytesUsed());
    j["quotaBytesUsedAggregate"] = std::to_string(st.bytesUsed());
    j["quotaBytesUsedInTrash"] = "0";
    j["quotaType"] = "LIMITED";
    // The newest change that exists, while getStartPageToken() answers one more: if this is "41",
    // the start token is "42".
    j["largestChangeId"] = std::to_string(st.largestChangeId());
    j["rootFolderId"] = st.rootId();
    j["domainSharingPolicy"] = "allowedWithWarning";
    // The same id as in the user member above; change both together.
    j["permissionId"] = "00000000000000000001";
    j["importFormats"] = importFormatsMember();
    j["exportFormats"] = exportFormatsMember();
    // The doubled braces make each feature an object. With one pair fewer, the first would become
    // the plain array ["featureName", "ocr"].
    j["features"] = ojson::array(
        {{{"featureName", "ocr"}}, {{"featureName", "translation"}, {"featureRate", 0.5}}});
    j["maxUploadSizes"] = maxUploadSizesMember();
    j["isCurrentAppInstalled"] = false;
    j["languageCode"] = "en";
    replyJson(res, 200, dump1(j));
}

} // namespace emu
