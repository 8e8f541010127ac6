// Resumable uploads: opening a session for a new file or for the content of an
// existing one, and the chunks and status queries sent to the session address.
#include "file_requests.h"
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

// The metadata of a session's start request (as for a new entry, or as for a
// change of file), with the X-Upload-Content-Type as the type when it names
// none; a modifiedDate counts on a new file and, with setModifiedDate=true, on
// an update. Nothing (answered 400 or 404) when it cannot be used.
std::optional<MetadataChange> readStartMetadata(Service& service, const httplib::Request& req,
                                                const std::optional<DriveFile>& file,
                                                httplib::Response& res) {
    nlohmann::json body = nlohmann::json::object();
    if (!req.body.empty()) {
        auto parsed = jsonObjectBody(req, res);
        if (!parsed) return std::nullopt;
        body = *parsed;
    }
    auto metadata = file ? readChange(service, req, *file, body, res)
                         : readNewMetadata(service, req, body, "", res);
    if (!metadata || !readModifiedDate(req, body, !file, metadata->modifiedDate, res))
        return std::nullopt;
    std::string type = bareType(req.get_header_value("X-Upload-Content-Type"));
    if (!metadata->mimeType && usableType(type)) metadata->mimeType = type;
    return metadata;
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
    MetadataChange change = session.metadata;
    change.content = std::make_shared<const std::string>(std::move(session.received));
    std::string id = session.fileId;
    if (id.empty()) {
        id = st.insert(change);
        if (id.empty()) {
            service.uploads.discard(uploadId);
            return replyIdRefused(service, res, change.id);
        }
    } else if (!st.apply(id, change)) {
        service.uploads.discard(uploadId);
        return replyNotChanged(service, res, id);
    }
    service.uploads.finish(uploadId, id);
    replyJson(res, 200, dump1(service.resource(*st.get(id))));
}
} // namespace

void startResumableUpload(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    UploadSession session;
    std::optional<DriveFile> file;
    if (req.matches.size() > 1) {
        file = changeableFile(service, req, res);
        if (!file || !permitted(*file, Action::Edit, res)) return;
        if (file->isFolder() || file->isNative())
            return replyApiError(res, 400, "invalid",
                                 "Only files with binary content can take uploaded content.");
        session.fileId = file->id;
    }
    auto metadata = readStartMetadata(service, req, file, res);
    if (!metadata) return;
    session.metadata = std::move(*metadata);
    // If-Match holds at the start (changeableFile) and again when the last
    // byte arrives: a change made elsewhere in between is not overwritten.
    if (file) session.metadata.precondition = ifMatchPrecondition(req);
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
