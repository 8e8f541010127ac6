#pragma once
// The replies several routes share, and every content type the emulator sends,
// spelt as the real endpoint spells it (the API says "UTF-8", the sign-in host
// "utf-8").
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace emu {

namespace content_type {
inline constexpr char kApiJson[] = "application/json; charset=UTF-8";    // API, token info, admin
inline constexpr char kSignInJson[] = "application/json; charset=utf-8"; // token endpoint
inline constexpr char kSignInHtml[] = "text/html; charset=utf-8";        // consent page
inline constexpr char kHtml[] = "text/html"; // the content hosts' refusals
inline constexpr char kBytes[] = "application/octet-stream";
inline constexpr char kText[] = "text/plain";
} // namespace content_type

// status with body as API JSON.
void replyJson(httplib::Response& res, int status, const std::string& body);
// The API's error envelope; locationType and location only when given.
void replyApiError(httplib::Response& res, int status, const std::string& reason,
                   const std::string& message, const std::string& locationType = "",
                   const std::string& location = "", const std::string& domain = "global");
// 404 notFound for the file id named in the path.
void replyFileNotFound(httplib::Response& res, const std::string& id);
// 404 notFound for a parent id named in the request body.
void replyParentNotFound(httplib::Response& res, const std::string& id);
// 403 storageQuotaExceeded: the upload does not fit in what the quota leaves.
void replyQuotaExceeded(httplib::Response& res);
// The content hosts' bare 404.
void replyPlainNotFound(httplib::Response& res);
// 204 with no body (deletions).
void replyNoContent(httplib::Response& res);
// 403 fileNotDownloadable: a folder or a native document has no content.
void replyNotDownloadable(httplib::Response& res);
// The error envelope for an answer with a status of 400 or more and neither
// body nor content type yet (no route for the path, a request the server could
// not read); a route's own answer stays.
void fillErrorBody(httplib::Response& res);
// The request body when it is a JSON object (an empty body is an empty
// object); otherwise answers 400 parseError and gives nothing.
std::optional<nlohmann::json> jsonObjectBody(const httplib::Request& req, httplib::Response& res);
// The modifiedDate member of a metadata body into date, as the service keeps
// it, when it counts: always, or when the request says setModifiedDate=true.
// Answers 400 invalid and gives false for a value that is no date.
bool readModifiedDate(const httplib::Request& req, const nlohmann::json& body, bool always,
                      std::optional<std::string>& date, httplib::Response& res);

} // namespace emu
