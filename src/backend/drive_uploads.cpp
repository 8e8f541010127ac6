// Uploads of file content and changes of modification dates on the Drive
// back-end: one media request for content up to the resumable threshold, a
// resumable session in chunks above it. Task process only.
#include "backend/google_drive_handler.h"

#include "backend/json_text.h"
#include "backend/mode_property.h"
#include "backend/server_numbers.h"
#include "backend/transfer_progress.h"
#include "backend/url_encoding.h"
#include "base/log.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
constexpr const char* kOctetStreamLine = "Content-Type: application/octet-stream";
constexpr const char* kJsonUtf8Line = "Content-Type: application/json; charset=UTF-8";
// "Expect:" sends a body at once, with no 100-continue round trip.
constexpr const char* kNoExpectLine = "Expect:";
// Chunks (or status queries) in a row that may fail without the upload moving
// on before it is given up.
constexpr int kChunkFailuresInARow = 5;

// The bytes a session of total bytes holds, from the Range header of a 308
// ("bytes=0-N", N below total); 0 without one, -1 for any other value.
int64_t heldBytes(const HttpResult& r, int64_t total) {
    std::string range = r.header("range");
    if (range.empty()) return 0;
    const std::string prefix = "bytes=0-";
    if (range.rfind(prefix, 0) != 0) return -1;
    std::optional<uint64_t> last = decimalValue(std::string_view(range).substr(prefix.size()));
    if (!last || *last >= static_cast<uint64_t>(total)) return -1;
    return static_cast<int64_t>(*last) + 1;
}

std::string contentRange(int64_t first, int64_t last, int64_t total) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}

// A status that says where a session stands: stored (200, 201), held (308) or
// gone (404, 410).
bool tellsWhereItStands(long status) {
    return status == 200 || status == 201 || status == 308 || status == 404 || status == 410;
}
} // namespace

bool cGoogleDriveHandler::takeUploadReply(CloudNode* node, const HttpResult& r, int64_t total) {
    if (!r.succeeded() || !r.answered() || !parseItem(*this, replyText(), node)) return failWith(r);
    node->fileSize = total;
    failure = CloudFailure::None;
    return true;
}

bool cGoogleDriveHandler::uploadContent(CloudNode* node, const ContentSource& content,
                                        const cString& modifiedDate) {
    if (!beginOperation()) return false;
    if (node == nullptr) return fail(CloudFailure::Service);
    int64_t total = content.contentLength();
    if (total > uploadSettings.resumableThreshold)
        return uploadResumable(node, content, modifiedDate);
    if (node->id.empty()) {
        if (!createEntry(node)) return false;
        // A new entry is empty: nothing more to send for empty content.
        if (total == 0) return true;
    }
    return uploadMedia(node, content);
}

bool cGoogleDriveHandler::uploadMedia(CloudNode* node, const ContentSource& content) {
    std::string url = config_.apiHost + "/upload/drive/v2/files/" +
                      percentEncode(node->id.c_str()) + "?uploadType=media";
    int64_t total = content.contentLength();
    HttpResult r = runWithToken(
        HttpRequest::put(url, &content, 0, total, {bearerLine(), kOctetStreamLine, kNoExpectLine}));
    if (takeUploadReply(node, r, total)) return true;
    CloudFailure kind = failure;
    if (mayHaveActed(r) && confirmUploaded(node, content)) return true;
    return fail(kind);
}

bool cGoogleDriveHandler::uploadResumable(CloudNode* node, const ContentSource& content,
                                          const cString& date) {
    // A session that expires on the way is started once more, from the first byte.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string location;
        if (!startSession(node, content.contentLength(), date, location)) return false;
        SessionEnd end = sendChunks(node, location, content);
        if (end == SessionEnd::Lost) {
            CloudFailure kind = failure;
            return confirmUploaded(node, content) || fail(kind);
        }
        if (end != SessionEnd::Expired) return end == SessionEnd::Stored;
    }
    return fail(CloudFailure::Service);
}

bool cGoogleDriveHandler::startSession(CloudNode* node, int64_t total, const cString& date,
                                       std::string& location) {
    std::string body = "{";
    std::string url = config_.apiHost + "/upload/drive/v2/files";
    if (node->id.empty()) {
        if (node->driveTitle.empty()) localToUtf8(node->title, node->driveTitle);
        const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
        body += "\n \"title\": \"" + encodeJsonString(node->driveTitle.c_str()) +
                "\",\n \"parents\": [{\"id\":\"" + encodeJsonString(parent) + "\"}]";
        if (node->executable) body += ",\n " + modePropertyMember(true);
        url += "?uploadType=resumable";
    } else {
        url += "/" + percentEncode(node->id.c_str()) + "?uploadType=resumable";
        if (!date.empty()) url += "&setModifiedDate=true";
    }
    if (!date.empty())
        body += std::string(body.size() > 1 ? "," : "") + "\n \"modifiedDate\": \"" +
                encodeJsonString(date.c_str()) + "\"";
    body += "\n}";
    std::vector<std::string> headers = {
        bearerLine(), kJsonUtf8Line, "X-Upload-Content-Type: application/octet-stream",
        "X-Upload-Content-Length: " + std::to_string(total), kNoExpectLine};
    HttpResult r = node->id.empty() ? runWithToken(HttpRequest::post(url, body, headers))
                                    : runWithToken(HttpRequest::putText(url, body, headers));
    if (!r.succeeded()) return failWith(r);
    location = r.header("location");
    // The session address carries the bearer token: it must lie on the API host.
    if (location.rfind(config_.apiHost + "/", 0) != 0) {
        logLine("a resumable upload was offered at an address off the API host: '" + location +
                "'");
        return fail(CloudFailure::Service);
    }
    return true;
}

cGoogleDriveHandler::SessionEnd cGoogleDriveHandler::sendChunks(CloudNode* node,
                                                                const std::string& location,
                                                                const ContentSource& content) {
    const int64_t total = content.contentLength();
    int64_t offset = 0;
    int failures = 0;
    // Each quarter is logged once the session holds it.
    TransferProgress progress(std::string("upload of '") + node->title.c_str() + "'", total);
    auto statusQuery = [&] {
        return runWithToken(HttpRequest::putText(
            location, "",
            {bearerLine(), "Content-Range: bytes */" + std::to_string(total), kNoExpectLine}));
    };
    for (;;) {
        HttpResult r;
        if (offset < total) {
            int64_t n = std::min(uploadSettings.chunkSize, total - offset);
            HttpRequest chunk =
                HttpRequest::put(location, &content, offset, n,
                                 {bearerLine(), kOctetStreamLine,
                                  contentRange(offset, offset + n - 1, total), kNoExpectLine});
            // Part of a chunk may have been stored: the status query below finds
            // where to go on from, rather than the request path sending it again.
            chunk.idempotent = false;
            r = runWithToken(chunk);
        } else {
            r = statusQuery(); // everything went, but no answer said so
        }
        // A failed or cut chunk: ask where the upload stands and go on from there.
        bool retryable = !r.completed || r.status >= 500 || r.status == 408 || r.status == 429;
        if (retryable) {
            if (++failures > kChunkFailuresInARow) {
                failWith(r);
                return mayHaveActed(r) ? SessionEnd::Lost : SessionEnd::Failed;
            }
            HttpResult asked = statusQuery();
            // An answer that tells nothing: send again from where the upload stood.
            if (!asked.completed || !tellsWhereItStands(asked.status)) continue;
            r = asked;
        }
        if (r.status == 200 || r.status == 201) {
            // A success whose resource cannot be read: the content may be stored.
            if (!takeUploadReply(node, r, total)) return SessionEnd::Lost;
            progress.reached(total);
            return SessionEnd::Stored;
        }
        if (r.status == 404 || r.status == 410) return SessionEnd::Expired;
        if (r.status != 308) {
            failWith(r);
            return SessionEnd::Failed;
        }
        int64_t held = heldBytes(r, total);
        if (held < 0) {
            logLine("a resumable upload of " + std::to_string(total) +
                    " bytes was answered with the range '" + r.header("range") +
                    "', which lies outside it; the upload failed");
            fail(CloudFailure::Service);
            return SessionEnd::Failed;
        }
        if (held > offset) {
            failures = 0;
            progress.reached(held);
        } else if (!retryable && ++failures > kChunkFailuresInARow) {
            fail(CloudFailure::Service);
            return SessionEnd::Failed;
        }
        offset = held;
    }
}

bool cGoogleDriveHandler::setModifiedDate(CloudNode* node, const cString& modifiedDate) {
    if (!beginOperation()) return false;
    if (node == nullptr || node->id.empty() || modifiedDate.empty())
        return fail(CloudFailure::Service);
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) +
                      "?setModifiedDate=true&" + keyParameter();
    std::string body =
        "{\n \"modifiedDate\": \"" + encodeJsonString(modifiedDate.c_str()) + "\"\n}";
    HttpResult r = runWithToken(HttpRequest::patch(url, body, {kJsonUtf8Line, bearerLine()}));
    if (r.succeeded() && r.answered() && parseItem(*this, replyText(), node)) return true;
    return failWith(r);
}
