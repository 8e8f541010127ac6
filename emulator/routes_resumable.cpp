// Resumable uploads: opening a session for a new file or for the content of an
// existing one, and the chunks and status queries sent to the session address.
#include "render.h"
#include "replies.h"
#include "routes.h"

#include <cstdlib>

namespace emu {

namespace {
// The file id in the path; empty on /upload/drive/v2/files.
std::string pathFileId(const httplib::Request& req) {
    return req.matches.size() > 1 ? req.matches[1].str() : "";
}

// The metadata of a session's start request into edit; answers 400 or 404 and
// gives false when it cannot be used. A new file takes its parent and, without
// a mimeType, the X-Upload-Content-Type; a modifiedDate counts on a new file
// and, with setModifiedDate=true, on an update.
bool readStartMetadata(Service& service, const httplib::Request& req, httplib::Response& res,
                       bool newFile, FileEdit& edit) {
    nlohmann::json body = nlohmann::json::object();
    if (!req.body.empty()) {
        auto parsed = jsonObjectBody(req, res);
        if (!parsed) return false;
        body = *parsed;
    }
    const std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"title", &edit.title}, {"mimeType", &edit.mimeType}, {"description", &edit.description}};
    for (const auto& [name, into] : texts)
        if (body.contains(name) && body[name].is_string()) *into = body[name].get<std::string>();
    if (newFile && !edit.mimeType && req.has_header("X-Upload-Content-Type"))
        edit.mimeType = req.get_header_value("X-Upload-Content-Type");
    if (!readModifiedDate(req, body, newFile, edit.modifiedDate, res)) return false;
    if (!newFile || !body.contains("parents") || !body["parents"].is_array() ||
        body["parents"].empty())
        return true;
    std::string parent = body["parents"][0].value("id", "root");
    const DriveState& st = service.drive;
    auto folder = st.get(parent);
    if (parent != "root" && parent != st.rootId() && !(folder && folder->isFolder())) {
        replyParentNotFound(res, parent);
        return false;
    }
    edit.parent = parent;
    return true;
}

// X-Upload-Content-Length into total when present; false for a value that is
// no length.
bool readDeclaredLength(const httplib::Request& req, std::optional<int64_t>& total) {
    if (!req.has_header("X-Upload-Content-Length")) return true;
    std::string text = req.get_header_value("X-Upload-Content-Length");
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || value < 0) return false;
    total = value;
    return true;
}

// Stores the content of a complete session and answers with the file.
void storeSession(Service& service, const std::string& uploadId, UploadSession session,
                  httplib::Response& res) {
    DriveState& st = service.drive;
    if (!st.fitsQuota(static_cast<int64_t>(session.received.size()), session.fileId)) {
        service.uploads.discard(uploadId);
        return replyQuotaExceeded(res);
    }
    FileEdit edit = session.metadata;
    edit.content = std::make_shared<const std::string>(std::move(session.received));
    std::string id = session.fileId;
    if (id.empty()) {
        id = st.insert(edit);
    } else if (!st.edit(id, edit)) {
        service.uploads.discard(uploadId);
        return replyFileNotFound(res, id);
    }
    service.uploads.finish(uploadId, id);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}
} // namespace

void startResumableUpload(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    UploadSession session;
    session.fileId = pathFileId(req);
    if (!session.fileId.empty()) {
        auto f = st.get(session.fileId);
        if (!f || f->isFolder() || f->isNative()) return replyFileNotFound(res, session.fileId);
    }
    if (!readStartMetadata(service, req, res, session.fileId.empty(), session.metadata)) return;
    if (!readDeclaredLength(req, session.total))
        return replyApiError(res, 400, "invalid", "Invalid X-Upload-Content-Length header.");
    if (session.total && !st.fitsQuota(*session.total, session.fileId))
        return replyQuotaExceeded(res);
    std::string path =
        "/upload/drive/v2/files" + (session.fileId.empty() ? "" : "/" + session.fileId);
    std::string uploadId = service.uploads.open(std::move(session));
    res.status = 200;
    res.set_header("Location",
                   service.baseUrl() + path + "?uploadType=resumable&upload_id=" + uploadId);
    res.set_header("X-GUploader-UploadID", uploadId);
    res.set_content("", content_type::kText);
}

void putResumableChunk(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string uploadId = req.get_param_value("upload_id");
    auto range = parseChunkRange(req.get_header_value("Content-Range"), req.body.size());
    if (!range) return replyApiError(res, 400, "invalid", "Failed to parse Content-Range header.");
    ChunkOutcome out = service.uploads.accept(uploadId, pathFileId(req), *range, req.body);
    switch (out.kind) {
    case ChunkOutcome::Unknown:
        return replyApiError(res, 404, "notFound", "No upload session " + uploadId + ".");
    case ChunkOutcome::Invalid:
        return replyApiError(res, 400, "invalid", out.error);
    case ChunkOutcome::Held:
        res.status = 308;
        if (out.held > 0) res.set_header("Range", "bytes=0-" + std::to_string(out.held - 1));
        res.set_content("", content_type::kText);
        return;
    case ChunkOutcome::Complete:
        return storeSession(service, uploadId, std::move(out.session), res);
    case ChunkOutcome::Stored:
        if (auto f = service.drive.get(out.session.storedId))
            return replyJson(res, 200, dump1(service.resource(*f)));
        return replyFileNotFound(res, out.session.storedId);
    }
}

} // namespace emu
