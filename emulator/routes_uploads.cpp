// Uploads: content for an existing stored file, or a new file from content.
#include "render.h"
#include "replies.h"
#include "routes.h"

namespace emu {

void uploadContent(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    std::string id = req.matches[1];
    auto f = st.get(id);
    if (!f || f->isFolder() || f->isNative()) return replyFileNotFound(res, id);
    if (!st.fitsQuota(static_cast<int64_t>(req.body.size()), id)) return replyQuotaExceeded(res);
    st.setContent(id, req.body);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}

void uploadNewFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    if (!st.fitsQuota(static_cast<int64_t>(req.body.size()))) return replyQuotaExceeded(res);
    std::string id = st.add("Untitled", content_type::kBytes, "root", req.body);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}

} // namespace emu
