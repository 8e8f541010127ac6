// Files and listing: the account record, files.list with its paging, and the
// metadata of single files (get, insert, patch).
#include "files_query.h"
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "tokens.h"

#include <algorithm>
#include <cstdlib>

namespace emu {

namespace {
// maxResults clamped to 1..1000; 100 when absent.
int pageSize(const httplib::Request& req) {
    int maxResults =
        req.has_param("maxResults") ? std::atoi(req.get_param_value("maxResults").c_str()) : 100;
    return std::clamp(maxResults, 1, 1000);
}

// The offset a page token continues from; nothing when the token is unknown or
// was made for another query.
std::optional<size_t> pageOffset(Service& service, const std::string& token, const std::string& q) {
    std::lock_guard<std::mutex> guard(service.lock);
    auto it = service.pageTokens.find(token);
    if (it == service.pageTokens.end() || it->second.first != q) return std::nullopt;
    return it->second.second;
}

std::string newPageTokenFor(Service& service, const std::string& q, size_t offset) {
    std::lock_guard<std::mutex> guard(service.lock);
    std::string token = newPageToken(service.rng, offset);
    service.pageTokens[token] = {q, offset};
    return token;
}

// A parent named in a metadata body: its first parents entry's id, or "root".
std::optional<std::string> firstParent(const nlohmann::json& body) {
    if (body.contains("parents") && body["parents"].is_array() && !body["parents"].empty())
        return body["parents"][0].value("id", "root");
    return std::nullopt;
}
} // namespace

void getAbout(Service& service, const httplib::Request&, httplib::Response& res) {
    const DriveState& st = service.drive;
    ojson j;
    j["kind"] = "drive#about";
    j["etag"] = "\"" + md5Hex("about" + std::to_string(st.bytesUsed())).substr(0, 27) + "\"";
    j["name"] = st.userName;
    j["user"] = {{"kind", "drive#user"},
                 {"displayName", st.userName},
                 {"isAuthenticatedUser", true},
                 {"permissionId", "00000000000000000001"},
                 {"emailAddress", st.userEmail}};
    j["quotaBytesTotal"] = std::to_string(st.quotaTotal);
    j["quotaBytesUsed"] = std::to_string(st.bytesUsed());
    j["quotaBytesUsedAggregate"] = std::to_string(st.bytesUsed());
    j["quotaBytesUsedInTrash"] = "0";
    j["quotaType"] = "LIMITED";
    j["rootFolderId"] = st.rootId();
    j["domainSharingPolicy"] = "allowedWithWarning";
    replyJson(res, 200, dump1(j));
}

void listFiles(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string q = req.get_param_value("q");
    FilesQuery query = parseFilesQuery(q);
    if (!query.ok) return replyApiError(res, 400, "invalid", "Invalid query", "parameter", "q");
    int maxResults = pageSize(req);
    size_t offset = 0;
    if (req.has_param("pageToken")) {
        auto from = pageOffset(service, req.get_param_value("pageToken"), q);
        if (!from)
            return replyApiError(res, 400, "invalid", "Invalid Value", "parameter", "pageToken");
        offset = *from;
    }
    const DriveState& st = service.drive;
    std::string parent =
        query.parent ? (*query.parent == "root" ? st.rootId() : *query.parent) : "";
    auto match = [&](const DriveFile& f) {
        return (!query.trashed || f.trashed == *query.trashed) &&
               (!query.parent || f.parent == parent) && (!query.title || f.title == *query.title) &&
               (!query.mimeType || f.mimeType == *query.mimeType);
    };
    size_t total = 0;
    std::vector<DriveFile> items = st.page(match, offset, static_cast<size_t>(maxResults), total);
    ojson j;
    j["kind"] = "drive#fileList";
    j["etag"] = "\"" + md5Hex(q + std::to_string(total)).substr(0, 27) + "\"";
    std::string self = service.baseUrl() +
                       "/drive/v2/files?maxResults=" + std::to_string(maxResults) +
                       (q.empty() ? "" : "&q=" + httplib::detail::encode_query_param(q));
    j["selfLink"] = self;
    size_t end = offset + items.size();
    if (end < total) {
        std::string token = newPageTokenFor(service, q, end);
        j["nextPageToken"] = token;
        j["nextLink"] = self + "&pageToken=" + httplib::detail::encode_query_param(token);
    }
    j["items"] = ojson::array();
    for (const DriveFile& f : items) j["items"].push_back(service.resource(f));
    replyJson(res, 200, dump1(j));
}

void getFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto f = service.drive.get(req.matches[1]);
    if (!f) return replyFileNotFound(res, req.matches[1]);
    replyJson(res, 200, dump1(service.resource(*f)));
}

void insertFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::string title = body->value("title", "Untitled");
    std::string mime = body->value("mimeType", "application/octet-stream");
    std::string parent = firstParent(*body).value_or("root");
    if (parent != "root" &&
        (!st.exists(parent) || !st.get(parent).value_or(DriveFile{}).isFolder()) &&
        parent != st.rootId())
        return replyParentNotFound(res, parent);
    std::string id = st.add(title, mime, parent);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}

void patchFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    std::string id = req.matches[1];
    if (!st.get(id)) return replyFileNotFound(res, id);
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    std::optional<std::string> title, parent = firstParent(*body);
    std::optional<bool> trashed;
    if (body->contains("title") && (*body)["title"].is_string())
        title = (*body)["title"].get<std::string>();
    if (parent && *parent != "root" && *parent != st.rootId() && !st.exists(*parent))
        return replyParentNotFound(res, *parent);
    const nlohmann::json* labels = body->contains("labels") ? &(*body)["labels"] : nullptr;
    if (labels && labels->is_object() && labels->contains("trashed"))
        trashed = (*labels)["trashed"].get<bool>();
    FileEdit change;
    change.title = title;
    change.parent = parent;
    change.trashed = trashed;
    if (!readModifiedDate(req, *body, false, change.modifiedDate, res)) return;
    st.edit(id, change);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}

} // namespace emu
