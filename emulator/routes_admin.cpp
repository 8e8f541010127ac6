// Inspection and control for tests and scripts: the request log, the drive's
// state, fresh sign-in codes and scripted faults.
#include "render.h"
#include "replies.h"
#include "routes.h"

namespace emu {

void adminListRequests(Service& service, const httplib::Request&, httplib::Response& res) {
    ojson list = ojson::array();
    for (const RequestRecord& r : service.requests()) {
        ojson headers = ojson::object();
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
    for (const FileSummary& f : service.drive.summary())
        list.push_back({{"id", f.id},
                        {"title", f.title},
                        {"parent", f.parent},
                        {"mimeType", f.mimeType},
                        {"trashed", f.trashed},
                        {"size", f.size},
                        {"md5", f.md5}});
    replyJson(res, 200, dump1(ojson{{"rootId", service.drive.rootId()}, {"files", list}}));
}

void adminNewCode(Service& service, const httplib::Request& req, httplib::Response& res) {
    SignInCode code;
    code.redirectUri = req.get_param_value("redirect_uri");
    res.set_content(service.issueCode(code) + "\n", content_type::kText);
}

void adminAddFaults(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string error;
    if (!service.addFaults(req.body, error))
        return replyJson(res, 400, dump1(ojson{{"error", error}}));
    res.status = 204;
}

void adminClearFaults(Service& service, const httplib::Request&, httplib::Response& res) {
    service.clearFaults();
    res.status = 204;
}

} // namespace emu
