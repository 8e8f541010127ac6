#include "routes.h"

#include "replies.h"
#include "request_hooks.h"

namespace emu {

void registerRoutes(httplib::Server& server, Service& service) {
    auto open = [&service](Route route) {
        return [&service, route](const httplib::Request& req, httplib::Response& res) {
            route(service, req, res);
        };
    };
    auto bearer = [&service](Route route) {
        return [&service, route](const httplib::Request& req, httplib::Response& res) {
            if (authorised(service, req, res)) route(service, req, res);
        };
    };
    // Upload paths: a session's chunks (no token needed: the address is the
    // session's), a resumable start, or else the simple or multipart route;
    // media nullptr: 404.
    auto upload = [&service](Route media) {
        return [&service, media](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("upload_id")) return putResumableChunk(service, req, res);
            if (!authorised(service, req, res)) return;
            if (req.get_param_value("uploadType") == "resumable")
                return startResumableUpload(service, req, res);
            if (media == nullptr) return replyApiError(res, 404, "notFound", "Not Found");
            media(service, req, res);
        };
    };
    server.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
        return beforeRoute(service, req, res);
    });
    server.set_post_routing_handler(
        [&service](const httplib::Request& req, httplib::Response& res) {
            afterRoute(service, req, res);
        });

    server.Post("/o/oauth2/token", open(exchangeToken));
    server.Get("/o/oauth2/auth", open(consentPage));
    server.Post("/oauth2/v1/tokeninfo", open(tokenInfo));

    server.Get("/drive/v2/about", bearer(getAbout));
    server.Get("/drive/v2/files", bearer(listFiles));
    server.Get(R"(/drive/v2/files/([^/]+))", bearer(getFile));
    server.Post("/drive/v2/files", bearer(insertFile));
    server.Patch(R"(/drive/v2/files/([^/]+))", bearer(patchFile));

    server.Put(R"(/upload/drive/v2/files/([^/]+))", upload(uploadContent));
    server.Post("/upload/drive/v2/files", upload(uploadNewFile));
    server.Put("/upload/drive/v2/files", upload(nullptr));

    server.Get(R"(/docs/securesc/([^/]+))", bearer(downloadContent));
    server.Get("/feeds/download/documents/export/Export", bearer(exportDocument));
    server.Get("/feeds/download/spreadsheets/Export", bearer(exportSpreadsheet));

    server.Get("/_admin/requests", open(adminListRequests));
    server.Delete("/_admin/requests", open(adminClearRequests));
    server.Get("/_admin/state", open(adminShowState));
    server.Post("/_admin/codes", open(adminNewCode));
    server.Post("/_admin/faults", open(adminAddFaults));
    server.Delete("/_admin/faults", open(adminClearFaults));
    server.Put("/_admin/quota", open(adminSetQuota));
    server.Delete("/_admin/upload-sessions", open(adminExpireUploadSessions));
}

} // namespace emu
