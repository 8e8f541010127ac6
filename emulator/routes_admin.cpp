// Inspection and control for tests and scripts: the request log, the drive's
// state, fresh sign-in codes and scripted faults.
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "tokens.h"

#include <cstdlib>

namespace emu {

// Answers the requests with which a test or script looks into the emulator and steers it: the
// request log, the drive's contents and quota, codes, tokens, faults and upload sessions. The
// handlers keep no state themselves; they turn a request into calls on Service, its drive or its
// uploads. A refused body gets a JSON object with an error member, and a change with nothing to
// show answers 204.
void adminListRequests(Service& service, const httplib::Request&, httplib::Response& res) {
    ojson list = ojson::array();
    for (const RequestRecord& r : service.requests()) {
        ojson headers = ojson::object();
        // Assigning by name keeps one value per header: a name that was sent twice shows the value
        // recorded last.
        for (const auto& [k, v] : r.headers) headers[k] = v;
        list.push_back({{"method", r.method},
                        {"path", r.path},
                        {"query", r.query},
                        {"headers", headers},
                        {"bodySize", r.bodySize},
                        {"status", r.status}});
    }
    replyJson(res, 200, dump1(list));
}

void adminClearRequests(Service& service, const httplib::Request&, httplib::Response& res) {
    service.clearRequests();
    res.status = 204;
}

void adminShowState(Service& service, const httplib::Request&, httplib::Response& res) {
    ojson list = ojson::array();
    for (const FileSummary& f : service.drive.summary()) {
        // Private properties keep their bare key and others get a prefix, so a key held in both
        // visibilities stays two members: "a" and "public:a".
        ojson properties = ojson::object();
        for (const FileProperty& p : f.properties)
            properties[p.visibility == "PRIVATE" ? p.key : "public:" + p.key] = p.value;
        list.push_back({{"id", f.id},
                        {"title", f.title},
                        {"parent", f.parent},
                        {"mimeType", f.mimeType},
                        {"trashed", f.trashed},
                        {"size", f.size},
                        {"md5", f.md5},
                        {"revisions", f.revisions},
                        {"modifiedDate", f.modifiedDate},
                        {"properties", properties},
                        {"driveId", f.driveId},
                        {"owner", f.owner}});
    }
    const DriveState& st = service.drive;
    ojson drives = ojson::array();
    for (const SharedDrive& d : st.sharedDrives())
        drives.push_back({{"id", d.id}, {"name", d.name}});
    replyJson(res, 200,
              dump1(ojson{{"rootId", st.rootId()},
                          {"drives", drives},
                          {"quotaBytesTotal", st.quotaTotal.load()},
                          {"quotaBytesUsed", st.bytesUsed()},
                          {"files", list}}));
}

void adminNewCode(Service& service, const httplib::Request& req, httplib::Response& res) {
    SignInCode code;
    // An absent parameter reads as an empty string, so the code is then issued with an empty
    // redirectUri.
    code.redirectUri = req.get_param_value("redirect_uri");
    res.set_content(service.issueCode(code) + "\n", content_type::kText);
}

void adminAddFaults(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string error;
    // New faults join those already queued; only adminClearFaults empties the queue from here.
    if (!service.addFaults(req.body, error))
        return replyJson(res, 400, dump1(ojson{{"error", error}}));
    res.status = 204;
}

void adminClearFaults(Service& service, const httplib::Request&, httplib::Response& res) {
    service.clearFaults();
    res.status = 204;
}

void adminPatchFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
    // before the value is used.
    ojson members = ojson::parse(req.body, nullptr, false);
    std::string error;
    if (members.is_discarded()) error = "the body is no JSON";
    // stage runs only on a body that parsed. When it refuses, an id the drive does not know gives
    // 404 and a known one 400; an unparsed body gives 400 whatever the id.
    if (error.empty() && !service.drive.stage(id, members, error))
        return replyJson(res, service.drive.exists(id) ? 400 : 404, dump1(ojson{{"error", error}}));
    if (!error.empty()) return replyJson(res, 400, dump1(ojson{{"error", error}}));
    replyJson(res, 200, dump1(service.resource(*service.drive.get(id))));
}

void adminSetExportSize(Service& service, const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    // Marks a body that gave nothing usable. The test against kEndlessExport below refuses it, so
    // that constant has to stay above -2.
    int64_t bytes = -2;
    // 0 is accepted: sendExport takes an exportBytes of 0 as the document's plain rendering.
    if (body.is_object() && body.contains("bytes") && body["bytes"].is_number_integer() &&
        body["bytes"].get<int64_t>() >= 0)
        bytes = body["bytes"].get<int64_t>();
    // endless counts only as the sole member, so {"bytes": 5, "endless": true} still means 5
    // bytes.
    if (body.is_object() && body.size() == 1 && body.value("endless", false) == true)
        bytes = kEndlessExport;
    if (bytes < kEndlessExport)
        return replyJson(
            res, 400, dump1(ojson{{"error", "give bytes, a number of bytes, or endless: true"}}));
    if (!service.drive.setExportBytes(req.matches[1], bytes))
        return replyJson(res, 404, dump1(ojson{{"error", "no native document of that id"}}));
    res.status = 204;
}

void adminNewToken(Service& service, const httplib::Request&, httplib::Response& res) {
    res.set_content(service.issueAccessToken(kAccessToken) + "\n", content_type::kText);
}

void adminSetQuota(Service& service, const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    const nlohmann::json* total =
        body.is_object() && body.contains("quotaBytesTotal") ? &body["quotaBytesTotal"] : nullptr;
    // -1 stands for a missing or unusable total; 0 is a valid one. Both 5000 and "5000" are taken.
    long long bytes = -1;
    if (total && total->is_number_integer()) bytes = total->get<long long>();
    if (total && total->is_string()) {
        const std::string text = total->get<std::string>();
        char* end = nullptr;
        bytes = std::strtoll(text.c_str(), &end, 10);
        // strtoll stops at the first character it cannot use, so "12x" leaves end on the x and is
        // refused. Empty text would otherwise pass as 0.
        if (text.empty() || *end != 0) bytes = -1;
    }
    if (bytes < 0)
        return replyJson(res, 400, dump1(ojson{{"error", "quotaBytesTotal is a number of bytes"}}));
    // Only the limit moves; files already stored stay, even when they take up more than the new
    // total.
    service.drive.quotaTotal = bytes;
    res.status = 204;
}

void adminExpireUploadSessions(Service& service, const httplib::Request&, httplib::Response& res) {
    service.uploads.expireAll();
    res.status = 204;
}

} // namespace emu
