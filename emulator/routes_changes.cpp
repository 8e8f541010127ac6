// The change feed: where it starts now, its pages from a token on, and single
// changes. A page token is the id of the first change it asks for, so tokens
// never expire.
#include "drive_scope.h"
#include "parameters.h"
#include "render.h"
#include "replies.h"
#include "routes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace emu {

namespace {
// A change id in text (a page token or a path): a number from 1 up.
std::optional<int64_t> changeId(const std::string& text) {
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || value < 1) return std::nullopt;
    return value;
}

// change as the API answers it: the file as it stands now, or deleted when it
// is gone.
ojson changeResource(Service& service, const FileChange& change) {
    std::string id = std::to_string(change.id);
    auto file = change.deleted ? std::nullopt : service.drive.get(change.fileId);
    ojson j;
    j["kind"] = "drive#change";
    j["id"] = id;
    j["fileId"] = change.fileId;
    j["selfLink"] = service.baseUrl() + "/drive/v2/changes/" + id;

    j["deleted"] = !file;
    if (file) j["file"] = service.resource(*file);
    j["modificationDate"] = change.date;
    if (!change.driveId.empty()) {
        j["teamDriveId"] = change.driveId;
        j["driveId"] = change.driveId;
    }
    return j;
}

// maxResults: 100 when absent, a page of at most 1000 when more; nothing
// (answered 400) when it is no number from 1 up.
std::optional<size_t> changePageSize(const httplib::Request& req, httplib::Response& res) {
    auto wanted = integerParameter(req, res, "maxResults", 100, 1, INT_MAX);
    if (!wanted) return std::nullopt;
    return static_cast<size_t>(std::min(*wanted, 1000));
}
// Up to count changes from first on that scope covers, up to the largest
// change id, which largest receives.
std::vector<FileChange> coveredChanges(Service& service, const DriveScope& scope, int64_t first,
                                       size_t count, int64_t& largest) {
    largest = service.drive.largestChangeId();
    std::vector<FileChange> out;
    for (int64_t at = std::max<int64_t>(first, 1); at <= largest && out.size() < count;) {
        std::vector<FileChange> batch = service.drive.changesFrom(at, 1000);
        if (batch.empty()) break;
        for (FileChange& change : batch) {
            if (change.id > largest || out.size() >= count) break;
            if (scope.covers(change.driveId)) out.push_back(std::move(change));
        }
        at = batch.back().id + 1;
    }
    return out;
}
} // namespace

void getStartPageToken(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (!readDriveScope(service, req, res, false)) return;
    ojson j;
    j["kind"] = "drive#startPageToken";
    j["startPageToken"] = std::to_string(service.drive.largestChangeId() + 1);
    replyJson(res, 200, dump1(j));
}

void listChanges(Service& service, const httplib::Request& req, httplib::Response& res) {
    const char* tokenParam = req.has_param("pageToken") ? "pageToken" : "startChangeId";
    int64_t first = 1;
    if (req.has_param(tokenParam)) {
        auto from = changeId(req.get_param_value(tokenParam));
        if (!from)
            return replyApiError(res, 400, "invalid", "Invalid Value", "parameter", tokenParam);
        first = *from;
    }
    bool includeDeleted = req.get_param_value("includeDeleted") != "false";
    auto pageSize = changePageSize(req, res);
    if (!pageSize) return;
    auto scope = readDriveScope(service, req, res, false);
    if (!scope) return;
    size_t count = *pageSize;
    int64_t largest = 0;
    std::vector<FileChange> changes = coveredChanges(service, *scope, first, count + 1, largest);
    // One change more than the page tells whether another page follows.
    bool more = changes.size() > count;
    if (more) changes.pop_back();
    int64_t next = more ? changes.back().id + 1 : std::max(first, largest + 1);
    std::string self = service.baseUrl() + "/drive/v2/changes?maxResults=" + std::to_string(count);
    ojson j;
    j["kind"] = "drive#changeList";
    j["etag"] = "\"" + md5Hex("changes" + std::to_string(largest)).substr(0, 27) + "\"";
    j["selfLink"] = self;
    if (more) {
        j["nextPageToken"] = std::to_string(next);
        j["nextLink"] = self + "&pageToken=" + std::to_string(next);
    }
    j["largestChangeId"] = std::to_string(largest);
    if (!more) j["newStartPageToken"] = std::to_string(next);
    j["items"] = ojson::array();
    for (const FileChange& change : changes) {
        ojson item = changeResource(service, change);
        if (includeDeleted || !item["deleted"].get<bool>()) j["items"].push_back(std::move(item));
    }
    replyJson(res, 200, dump1(j));
}

void getChange(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto id = changeId(req.matches[1]);
    auto changes = id ? service.drive.changesFrom(*id, 1) : std::vector<FileChange>{};
    if (changes.empty() || changes[0].id != *id)
        return replyApiError(res, 404, "notFound", "Change ID not found.", "parameter", "changeId");
    replyJson(res, 200, dump1(changeResource(service, changes[0])));
}

} // namespace emu
