/*
 * Turns the shared-drive parameters of a request into a DriveScope, or answers with an error and
 * returns nothing. The first check that fails writes the reply: the two flags, then corpora on a
 * listing, and last the drive's existence. A caller that gets nothing must return without a reply
 * of its own.
 */
#include "drive_scope.h"

#include "file_requests.h"
#include "replies.h"

namespace emu {

namespace {
// The parameter name, or its older name when only that is given.
std::string param(const httplib::Request& req, const char* name, const char* older) {
    // The newer name wins even when its value is empty. With neither given the result is "", so a
    // missing flag reads as false.
    return req.has_param(name) ? req.get_param_value(name) : req.get_param_value(older);
}

// Returning nullopt_t lets readDriveScope write the refusal and leave in one statement.
std::nullopt_t refuse(httplib::Response& res, const std::string& message, const char* parameter) {
    replyApiError(res, 400, "invalid", message, "parameter", parameter);
    return std::nullopt;
}
} // namespace

std::optional<DriveScope> readDriveScope(Service& service, const httplib::Request& req,
                                         httplib::Response& res, bool listing) {
    bool include = param(req, "includeItemsFromAllDrives", "includeTeamDriveItems") == "true";
    std::string driveId = param(req, "driveId", "teamDriveId");
    if (include && !supportsAllDrives(req))
        return refuse(res,
                      "The includeItemsFromAllDrives parameter can only be set to true when "
                      "supportsAllDrives is also set to true.",
                      "includeItemsFromAllDrives");
    if (!driveId.empty() && !include)
        return refuse(res,
                      "The includeItemsFromAllDrives parameter must be set to true when driveId "
                      "is set.",
                      "includeItemsFromAllDrives");
    if (listing) {
        // A listing without corpora counts as user, so a driveId given without it is refused
        // below.
        std::string corpora = req.has_param("corpora") ? req.get_param_value("corpora") : "user";
        bool drive = corpora == "drive" || corpora == "teamDrive";
        if (!drive && corpora != "user" && corpora != "default" && corpora != "domain" &&
            corpora != "allDrives")
            return refuse(res, "Invalid value for: corpora", "corpora");
        if (!driveId.empty() && !drive)
            return refuse(res, "The driveId parameter can only be set when corpora is drive.",
                          "driveId");
        if (drive && driveId.empty())
            return refuse(res, "The driveId parameter must be set when corpora is drive.",
                          "driveId");
        if (corpora == "allDrives" && !include)
            return refuse(res,
                          "The includeItemsFromAllDrives parameter must be set to true when "
                          "corpora is allDrives.",
                          "includeItemsFromAllDrives");
    }
    // sharedDrive finds drive roots only, so the id of an ordinary folder gets this 404 too.
    if (!driveId.empty() && !service.drive.sharedDrive(driveId)) {
        replyApiError(res, 404, "notFound", "Shared drive not found: " + driveId, "parameter",
                      "driveId");
        return std::nullopt;
    }
    // Here include is true whenever driveId is set, but covers then looks at driveId alone.
    return DriveScope{driveId, include};
}

} // namespace emu
