// Uploads: a new file, or new content for a stored file, from a media body
// (uploadType=media, or no uploadType) or a multipart/related body (the
// metadata part applied, the media part stored, the file's type from the
// metadata or else from the media's Content-Type).
#include "file_requests.h"
#include "multipart.h"
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "text.h"
#include "tokens.h"

namespace emu {

namespace {
enum class UploadType { Media, Multipart, Unknown };

UploadType uploadType(const httplib::Request& req) {
    if (!req.has_param("uploadType")) return UploadType::Media; // the volume names none
    std::string type = req.get_param_value("uploadType");
    // Matched exactly, so "Media" is Unknown, and so is an empty "uploadType=", because the
    // default above applies only when the parameter is absent.
    return type == "media"       ? UploadType::Media
           : type == "multipart" ? UploadType::Multipart
                                 : UploadType::Unknown;
}

// What an upload brings.
struct Upload {
    std::string content;
    std::string contentType; // of the media, without parameters; "" when not given
    nlohmann::json metadata = nlohmann::json::object();
};

void replyBadContent(httplib::Response& res, const std::string& message) {
    replyApiError(res, 400, "badContent", message);
}

// The metadata and media parts of a multipart/related body.
std::optional<Upload> readMultipart(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    // The parameters are cut off only for this comparison; multipartBoundary below gets the full
    // header, since the boundary is one of them.
    if (lower(bareType(type)) != "multipart/related") {
        replyBadContent(res, "Media type '" + type +
                                 "' is not supported. Valid media types: [multipart/related]");
        return std::nullopt;
    }
    auto parts = splitMultipart(req.body, multipartBoundary(type));
    // The two indexed accesses below rely on this count.
    if (!parts || parts->size() != 2) {
        replyBadContent(res, "A multipart upload has two parts: the metadata, then the media.");
        return std::nullopt;
    }
    BodyPart& meta = (*parts)[0];
    BodyPart& media = (*parts)[1];
    Upload upload;
    // The false turns exceptions off: malformed JSON yields a discarded value, which is no object,
    // so the is_object test refuses broken text and a JSON list alike.
    upload.metadata = nlohmann::json::parse(meta.data, nullptr, false);
    if (lower(bareType(meta.headers["content-type"])) != "application/json" ||
        !upload.metadata.is_object()) {
        replyBadContent(res, "The metadata part is not a JSON object.");
        return std::nullopt;
    }
    // Decoding comes before the length check, so a declared Content-Length counts decoded bytes:
    // 12 base64 characters that hold 9 bytes must declare 9.
    if (lower(media.headers["content-transfer-encoding"]) == "base64") {
        auto bytes = unbase64(media.data);
        if (!bytes) {
            replyBadContent(res, "The media part is not base64.");
            return std::nullopt;
        }
        media.data = std::move(*bytes);
    }
    // Compared as text, so "09" does not match 9 bytes. A part that declares no length is not
    // checked.
    if (media.headers.count("content-length") &&
        media.headers["content-length"] != std::to_string(media.data.size())) {
        replyBadContent(res, "The media part holds " + std::to_string(media.data.size()) +
                                 " bytes, not the " + media.headers["content-length"] +
                                 " its Content-Length declares.");
        return std::nullopt;
    }
    upload.contentType = bareType(media.headers["content-type"]);
    upload.content = std::move(media.data);
    return upload;
}

// The upload req carries; nothing (answered) when its form is unknown or
// broken, or when the content's length is not the one declared.
std::optional<Upload> readUpload(const httplib::Request& req, httplib::Response& res) {
    std::optional<Upload> upload;
    switch (uploadType(req)) {
    case UploadType::Media:
        // metadata keeps its default, an empty object, so the callers can read it the same way for
        // both forms.
        upload = Upload{req.body, bareType(req.get_header_value("Content-Type"))};
        break;
    case UploadType::Multipart:
        upload = readMultipart(req, res);
        break;
    case UploadType::Unknown:
        replyApiError(res, 400, "invalidParameter", "Invalid value for: uploadType", "parameter",
                      "uploadType");
        break;
    }
    // A missing upload has been answered already and must not get a second reply. For a multipart
    // body the length is that of the media part alone, after any base64 decoding.
    if (upload && req.has_header("X-Upload-Content-Length") &&
        req.get_header_value("X-Upload-Content-Length") != std::to_string(upload->content.size())) {
        replyBadContent(res, "The upload holds " + std::to_string(upload->content.size()) +
                                 " bytes, not the " +
                                 req.get_header_value("X-Upload-Content-Length") +
                                 " X-Upload-Content-Length declares.");
        return std::nullopt;
    }
    return upload;
}
} // namespace

void uploadContent(Service& service, const httplib::Request& req, httplib::Response& res) {
    DriveState& st = service.drive;
    auto file = changeableFile(service, req, res);
    // The file and the right to edit it are settled before the body is parsed, so a request
    // failing on both counts is answered for the file.
    if (!file || !permitted(*file, Action::Edit, res)) return;
    if (file->isFolder() || file->isNative())
        return replyApiError(res, 400, "invalid",
                             "Only files with binary content can take uploaded content.");
    auto upload = readUpload(req, res);
    if (!upload) return;
    auto change = readChange(service, req, *file, upload->metadata, res);
    if (!change || !readModifiedDate(req, upload->metadata, false, change->modifiedDate, res))
        return;
    // The size has to be taken here, before the content is moved into the change below.
    if (!st.fitsQuota(static_cast<int64_t>(upload->content.size()), file->id))
        return replyQuotaExceeded(res);
    // A type in the metadata wins: text/plain there beats image/png on the media. When the
    // metadata has none and the media's is not usable, the change leaves mimeType unset.
    if (!change->mimeType && usableType(upload->contentType))
        change->mimeType = upload->contentType;
    change->content = std::make_shared<const std::string>(std::move(upload->content));
    // Handed to apply along with the change rather than tested here, so apply's result must be
    // checked before anything is reported as stored.
    change->precondition = ifMatchPrecondition(req);
    if (!st.apply(file->id, *change)) return replyNotChanged(service, res, file->id);
    // Looked up again by id, because file was fetched before the change was applied.
    replyJson(res, 200, dump1(service.resource(*st.get(file->id))));
}

// There is no target file to check, so the body is read first. The type and quota must be settled
// before addFile, which takes the finished metadata and content.
void uploadNewFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto upload = readUpload(req, res);
    if (!upload) return;
    auto metadata = readNewMetadata(service, req, upload->metadata, "", res);
    if (!metadata || !readModifiedDate(req, upload->metadata, true, metadata->modifiedDate, res))
        return;
    if (!service.drive.fitsQuota(static_cast<int64_t>(upload->content.size())))
        return replyQuotaExceeded(res);
    if (!metadata->mimeType && usableType(upload->contentType))
        metadata->mimeType = upload->contentType;
    // An empty id means that nothing was added, so the reply uses the id the metadata asked for,
    // and the lookup below runs only with an id that addFile returned.
    std::string id = addFile(service, *metadata, upload->content);
    if (id.empty()) return replyIdRefused(service, res, metadata->id);
    replyJson(res, 200, dump1(service.resource(*service.drive.get(id))));
}

} // namespace emu
