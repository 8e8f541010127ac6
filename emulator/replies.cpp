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

void replyParentNotFound(httplib::Response& res, const std::string& id) {
    replyApiError(res, 404, "notFound", "File not found: " + id + ".", "other", "file");
}

void replyPlainNotFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", content_type::kHtml);
}

std::optional<nlohmann::json> jsonObjectBody(const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        replyApiError(res, 400, "parseError", "Parse Error");
        return std::nullopt;
    }
    return body;
}

bool readModifiedDate(const httplib::Request& req, const nlohmann::json& body, bool always,
                      std::optional<std::string>& date, httplib::Response& res) {
    if (!body.contains("modifiedDate")) return true;
    if (!always && req.get_param_value("setModifiedDate") != "true") return true;
    const auto& value = body["modifiedDate"];
    date = value.is_string() ? DriveState::normalDate(value.get<std::string>()) : std::nullopt;
    if (date) return true;
    replyApiError(res, 400, "invalid", "Invalid value for: modifiedDate", "other",
                  "file.modifiedDate");
    return false;
}

} // namespace emu
