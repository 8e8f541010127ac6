/*
 * Builds the HTTP answers that several routes share. API errors run through one chain,
 * replyApiError to errorEnvelope for the text and replyJson for status and content type, so their
 * layout is settled in one place. The two readers at the end write the error answer themselves on
 * bad input, and the caller must then leave the response as it is.
 */
#include "replies.h"

#include "render.h"

namespace emu {

void replyJson(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, content_type::kApiJson);
}

void replyApiError(httplib::Response& res, int status, const std::string& reason,
                   const std::string& message, const std::string& locationType,
                   const std::string& location, const std::string& domain) {
    replyJson(res, status, errorEnvelope(status, reason, message, locationType, location, domain));
}

void replyQuotaExceeded(httplib::Response& res) {
    replyApiError(res, 403, "storageQuotaExceeded",
                  "The user's Drive storage quota has been exceeded.", "", "", "usageLimits");
}

void replyFileNotFound(httplib::Response& res, const std::string& id) {
    replyApiError(res, 404, "notFound", "File not found: " + id + ".", "parameter", "fileId");
}

// Gives the same message as replyFileNotFound; only the location differs, which tells a client
// that the bad id came from the body.
void replyParentNotFound(httplib::Response& res, const std::string& id) {
    replyApiError(res, 404, "notFound", "File not found: " + id + ".", "other", "file");
}

void replyPlainNotFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", content_type::kHtml);
}

void replyNoContent(httplib::Response& res) {
    res.status = 204;
    res.body.clear();
}

void replyNotDownloadable(httplib::Response& res) {
    replyApiError(res, 403, "fileNotDownloadable",
                  "Only files with binary content can be downloaded. Use Export with Docs Editors "
                  "files.",
                  "parameter", "alt");
}

void fillErrorBody(httplib::Response& res) {
    // A body or a content type means that something has already answered, as replyPlainNotFound
    // does with its 404, and that answer must not be overwritten.
    if (res.status < 400 || !res.body.empty() || res.has_header("Content-Type")) return;
    struct Known {
        int status;
        const char* reason;
        const char* message;
    };
    static const Known known[] = {
        {400, "badRequest", "Bad Request"},
        {401, "required", "Login Required"},
        {403, "forbidden", "Forbidden"},
        {404, "notFound", "Not Found"},
        {405, "methodNotAllowed", "Method Not Allowed"},
        {411, "lengthRequired", "Length Required"},
        {413, "uploadTooLarge", "Request Entity Too Large"},
        {414, "uriTooLong", "Request-URI Too Large"},
        {416, "requestedRangeNotSatisfiable", "Request range not satisfiable"}};
    // These stay for an error status the table lacks: 429, for example, goes out as backendError
    // with the status still 429.
    const char* reason = "backendError";
    const char* message = "Backend Error";
    for (const Known& k : known)
        if (k.status == res.status) {
            reason = k.reason;
            message = k.message;
        }
    replyApiError(res, res.status, reason, message);
}

std::optional<nlohmann::json> jsonObjectBody(const httplib::Request& req, httplib::Response& res) {
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return nlohmann::json::object();
    // The false turns parse exceptions off, so malformed text comes back as a discarded value;
    // text such as [1] parses but is no object, and gets the same 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        replyApiError(res, 400, "parseError", "Parse Error");
        return std::nullopt;
    }
    return body;
}

bool readModifiedDate(const httplib::Request& req, const nlohmann::json& body, bool always,
                      std::optional<std::string>& date, httplib::Response& res) {
    // True means only that no error was answered: date keeps what the caller passed when the
    // member is missing or does not count.
    if (!body.contains("modifiedDate")) return true;
    if (!always && req.get_param_value("setModifiedDate") != "true") return true;
    const auto& value = body["modifiedDate"];
    // A value that is not a string, null included, empties date and so ends in the 400 below.
    date = value.is_string() ? DriveState::normalDate(value.get<std::string>()) : std::nullopt;
    if (date) return true;
    replyApiError(res, 400, "invalid", "Invalid value for: modifiedDate", "other",
                  "file.modifiedDate");
    return false;
}

} // namespace emu
