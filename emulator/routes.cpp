/*
 * Binds each path to its route function through one of three wrappers, which differ in the check
 * before the route and the work after it. A request passes beforeRoute, then the wrapper of its
 * path, then afterRoute. A refusal that had to wait for the body travels between the first two in
 * a response header, so a wrapper must look for it before the route can change anything. The
 * wrappers keep a reference to the service, which therefore has to outlive the server.
 */
#include "routes.h"

#include "compression.h"
#include "replies.h"
#include "request_hooks.h"

namespace emu {

void registerRoutes(httplib::Server& server, Service& service) {
    // For routes that need no bearer token. It skips afterApiRoute, so fields trims none of these
    // answers. The route pointer is captured by value because the handler outlives this call.
    auto open = [&service](Route route) {
        return [&service, route](const httplib::Request& req, httplib::Response& res) {
            restoreForm(req);
            if (!answerPendingFault(res)) route(service, req, res);
            // Compacting parses the body as JSON, so it has to come before compression turns that
            // body into other bytes.
            compactIfAsked(req, res);
            compressIfAsked(req, res);
        };
    };
    auto bearer = [&service](Route route) {
        return [&service, route](const httplib::Request& req, httplib::Response& res) {
            restoreForm(req);
            // The order matters: a pending refusal wins over the token check, and a failed check
            // has already written its own answer, so neither case may reach the route.
            if (!answerPendingFault(res) && authorised(service, req, res)) {
                route(service, req, res);
                // Writes the trimmed body indented again, so it must run before compactIfAsked.
                afterApiRoute(req, res);
            }
            compactIfAsked(req, res);
            compressIfAsked(req, res);
        };
    };
    // Upload paths: a session's chunks (no token needed: the address is the
    // session's), a resumable start, or else the simple or multipart route;
    // media nullptr: 404.
    auto upload = [&service](Route media) {
        return [&service, media](const httplib::Request& req, httplib::Response& res) {
            restoreForm(req);
            bool chunk = req.has_param("upload_id");
            // A chunk short-circuits past authorised(); any other upload without a live token ends
            // here, its error still compacted and compressed as asked.
            if (answerPendingFault(res) || (!chunk && !authorised(service, req, res))) {
                compactIfAsked(req, res);
                return compressIfAsked(req, res);
            }
            if (chunk)
                putResumableChunk(service, req, res);
            else if (req.get_param_value("uploadType") == "resumable")
                startResumableUpload(service, req, res);
            else if (media != nullptr)
                media(service, req, res);
            else
                replyApiError(res, 404, "notFound", "Not Found");
            // Changes only 200 and 201 answers with a JSON body, so a 308 for a partial upload or
            // the 404 above passes through untouched.
            afterApiRoute(req, res);
            compactIfAsked(req, res);
            compressIfAsked(req, res);
        };
    };
    server.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
        return beforeRoute(service, req, res);
    });
    server.set_post_routing_handler(
        [&service](const httplib::Request& req, httplib::Response& res) {
            afterRoute(service, req, res);
        });
    server.set_error_handler(httplib::Server::Handler(
        [](const httplib::Request&, httplib::Response& res) { fillErrorBody(res); }));

    server.Post("/o/oauth2/token", open(exchangeToken));
    server.Get("/o/oauth2/auth", open(consentPage));
    server.Get("/oauth2/v1/tokeninfo", open(tokenInfo));
    server.Post("/oauth2/v1/tokeninfo", open(tokenInfo));
    server.Get("/o/oauth2/revoke", open(revokeToken));
    server.Post("/o/oauth2/revoke", open(revokeToken));
    server.Post("/revoke", open(revokeToken));

    // The group takes one path segment, so ID/copy does not match it, but "trash" and
    // "generateIds" do. The server takes the first pattern that matches, so those two literal
    // paths must be registered before the same method's file pattern; otherwise DELETE files/trash
    // would look for a file with the id "trash".
    const std::string file = R"(/drive/v2/files/([^/]+))";
    server.Get("/drive/v2/about", bearer(getAbout));
    server.Get("/drive/v2/files", bearer(listFiles));
    server.Post("/drive/v2/files", bearer(insertFile));
    server.Delete("/drive/v2/files/trash", bearer(emptyTrash));
    server.Get("/drive/v2/files/generateIds", bearer(generateIds));
    server.Get(file, bearer(getFile));
    server.Patch(file, bearer(patchFile));
    server.Put(file, bearer(updateFile));
    server.Delete(file, bearer(deleteFile));
    server.Post(file + "/copy", bearer(copyFile));
    server.Post(file + "/touch", bearer(touchFile));
    server.Post(file + "/trash", bearer(trashFile));
    server.Post(file + "/untrash", bearer(untrashFile));
    server.Get(file + "/children", bearer(listChildren));
    server.Get(file + "/parents", bearer(listParents));
    server.Get(file + "/children/([^/]+)", bearer(getChild));
    server.Get(file + "/parents/([^/]+)", bearer(getParent));
    server.Get(file + "/export", bearer(exportFile));

    server.Get("/drive/v2/drives", bearer(listDrives));
    server.Get(R"(/drive/v2/drives/([^/]+))", bearer(getDrive));

    server.Get("/drive/v2/changes/startPageToken", bearer(getStartPageToken));
    server.Get("/drive/v2/changes", bearer(listChanges));
    server.Get(R"(/drive/v2/changes/([0-9]+))", bearer(getChange));

    server.Put(R"(/upload/drive/v2/files/([^/]+))", upload(uploadContent));
    server.Post("/upload/drive/v2/files", upload(uploadNewFile));
    // Without an ID, a PUT is for the chunks of a new file's session; a plain media PUT here gets
    // 404.
    server.Put("/upload/drive/v2/files", upload(nullptr));

    server.Get(R"(/docs/securesc/([^/]+))", bearer(downloadContent));
    server.Get("/feeds/download/documents/export/Export", bearer(exportDocument));
    server.Get("/feeds/download/spreadsheets/Export", bearer(exportSpreadsheet));
    server.Get("/feeds/download/presentations/Export", bearer(exportDocument));
    server.Get("/feeds/download/drawings/Export", bearer(exportDocument));
    server.Get("/feeds/download/forms/Export", bearer(exportDocument));

    // beforeRoute has already compared the admin token, when one is set, so the open wrapper is
    // enough for these paths.
    server.Get("/_admin/requests", open(adminListRequests));
    server.Delete("/_admin/requests", open(adminClearRequests));
    server.Get("/_admin/state", open(adminShowState));
    server.Post("/_admin/codes", open(adminNewCode));
    server.Post("/_admin/faults", open(adminAddFaults));
    server.Delete("/_admin/faults", open(adminClearFaults));
    server.Patch(R"(/_admin/files/([^/]+))", open(adminPatchFile));
    server.Put(R"(/_admin/files/([^/]+)/export-size)", open(adminSetExportSize));
    server.Post("/_admin/tokens", open(adminNewToken));
    server.Put("/_admin/quota", open(adminSetQuota));
    server.Delete("/_admin/upload-sessions", open(adminExpireUploadSessions));
    server.Post("/_admin/drives", open(adminAddDrive));
    server.Post("/_admin/shared-with-me", open(adminShareWithMe));
}

} // namespace emu
