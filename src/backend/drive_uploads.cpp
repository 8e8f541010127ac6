// Uploads of file content and changes of modification dates on the Drive
// back-end: one media request for content up to the resumable threshold, a
// resumable session in chunks above it. Task process only.
#include "backend/google_drive_handler.h"

#include "backend/json_scanner.h"
#include "backend/url_encoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

bool quotaExceeded(const HttpResult& r, const cReplyText& reply) {
    return r.completed && r.status == 403 &&
           std::strstr(reply.c_str(), "storageQuotaExceeded") != nullptr;
}

// The bytes a session holds, from the Range header of a 308 ("bytes=0-N"); 0
// without one.
int64_t heldBytes(const HttpResult& r) {
    std::string range = replyHeader(r, "Range");
    size_t dash = range.rfind('-');
    if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos) return 0;
    return std::strtoll(range.c_str() + dash + 1, nullptr, 10) + 1;
}

std::string contentRange(int64_t first, int64_t last, int64_t total) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total);
}
} // namespace

bool cGoogleDriveHandler::takeUploadReply(CloudNode* node, const HttpResult& r, int64_t total) {
    if (!r.succeeded() || !r.answered() || std::strstr(reply.c_str(), "\"id\":") == nullptr) {
        lastFailure = quotaExceeded(r, reply) ? CloudFailure::QuotaFull : CloudFailure::Other;
        return false;
    }
    parseItem(*this, reply.c_str(), node);
    node->fileSize = total;
    lastFailure = CloudFailure::None;
    return true;
}

bool cGoogleDriveHandler::uploadContent(CloudNode* node, const ContentSource& content,
                                        const cString& modifiedDate) {
    lastFailure = CloudFailure::Other;
    if (!isAuthorised() || node == nullptr) return false;
    int64_t total = content.contentLength();
    if (total > uploadSettings.resumableThreshold)
        return uploadResumable(node, content, modifiedDate);
    if (node->id.empty()) {
        if (!createEntry(node) || node->id.empty()) return false;
        // A new entry is empty: nothing more to send for empty content.
        if (total == 0) {
            lastFailure = CloudFailure::None;
            return true;
        }
    }
    return uploadMedia(node, content);
}

bool cGoogleDriveHandler::uploadMedia(CloudNode* node, const ContentSource& content) {
    std::string url = config_.apiHost + "/upload/drive/v2/files/" +
                      percentEncode(node->id.c_str()) + "?uploadType=media";
    int64_t total = content.contentLength();
    HttpResult r =
        runRequest(*this, HttpRequest::put(url, &content, 0, total,
                                           {bearerLine(), kOctetStreamLine, kNoExpectLine}));
    return takeUploadReply(node, r, total);
}

bool cGoogleDriveHandler::uploadResumable(CloudNode* node, const ContentSource& content,
                                          const cString& date) {
    // A session that expires on the way is started once more, from the first byte.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string location;
        if (!startSession(node, content.contentLength(), date, location)) return false;
        SessionEnd end = sendChunks(node, location, content);
        if (end != SessionEnd::Expired) return end == SessionEnd::Stored;
    }
    lastFailure = CloudFailure::Other;
    return false;
}

bool cGoogleDriveHandler::startSession(CloudNode* node, int64_t total, const cString& date,
                                       std::string& location) {
    std::string body = "{";
    std::string url = config_.apiHost + "/upload/drive/v2/files";
    if (node->id.empty()) {
        cString utf8;
        localToUtf8(node->title, utf8);
        const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
        body += "\n \"title\": \"" + jsonEscape(utf8.c_str()) + "\",\n \"parents\": [{\"id\":\"" +
                jsonEscape(parent) + "\"}]";
        url += "?uploadType=resumable";
    } else {
        url += "/" + percentEncode(node->id.c_str()) + "?uploadType=resumable";
        if (!date.empty()) url += "&setModifiedDate=true";
    }
    if (!date.empty())
        body += std::string(body.size() > 1 ? "," : "") + "\n \"modifiedDate\": \"" +
                jsonEscape(date.c_str()) + "\"";
    body += "\n}";
    std::vector<std::string> headers = {
        bearerLine(), kJsonUtf8Line, "X-Upload-Content-Type: application/octet-stream",
        "X-Upload-Content-Length: " + std::to_string(total), kNoExpectLine};
    HttpResult r = node->id.empty() ? runRequest(*this, HttpRequest::post(url, body, headers))
                                    : runRequest(*this, HttpRequest::putText(url, body, headers));
    location = replyHeader(r, "Location");
    // The session address carries the bearer token: it must lie on the API host.
    if (!r.succeeded() || location.rfind(config_.apiHost + "/", 0) != 0) {
        lastFailure = quotaExceeded(r, reply) ? CloudFailure::QuotaFull : CloudFailure::Other;
        return false;
    }
    return true;
}

cGoogleDriveHandler::SessionEnd cGoogleDriveHandler::sendChunks(CloudNode* node,
                                                                const std::string& location,
                                                                const ContentSource& content) {
    const int64_t total = content.contentLength();
    int64_t offset = 0;
    int failures = 0;
    auto statusQuery = [&] {
        return runRequest(
            *this,
            HttpRequest::putText(
                location, "",
                {bearerLine(), "Content-Range: bytes */" + std::to_string(total), kNoExpectLine}));
    };
    for (;;) {
        HttpResult r;
        if (offset < total) {
            int64_t n = std::min(uploadSettings.chunkSize, total - offset);
            r = runRequest(*this, HttpRequest::put(location, &content, offset, n,
                                                   {bearerLine(), kOctetStreamLine,
                                                    contentRange(offset, offset + n - 1, total),
                                                    kNoExpectLine}));
        } else {
            r = statusQuery(); // everything went, but no answer said so
        }
        // A failed or cut chunk: ask where the upload stands and go on from there.
        bool retryable = !r.completed || r.status >= 500 || r.status == 408 || r.status == 429;
        if (retryable) {
            if (++failures > kChunkFailuresInARow) {
                lastFailure = CloudFailure::Other;
                return SessionEnd::Failed;
            }
            HttpResult asked = statusQuery();
            long s = asked.status;
            // An answer that tells nothing: send again from where the upload stood.
            if (!asked.completed || !(s == 308 || s == 200 || s == 201 || s == 404 || s == 410))
                continue;
            r = asked;
        }
        if (r.status == 200 || r.status == 201)
            return takeUploadReply(node, r, total) ? SessionEnd::Stored : SessionEnd::Failed;
        if (r.status == 404 || r.status == 410) return SessionEnd::Expired;
        if (r.status != 308) {
            lastFailure = quotaExceeded(r, reply) ? CloudFailure::QuotaFull : CloudFailure::Other;
            return SessionEnd::Failed;
        }
        int64_t held = std::min(heldBytes(r), total);
        if (held > offset)
            failures = 0;
        else if (!retryable && ++failures > kChunkFailuresInARow) {
            lastFailure = CloudFailure::Other;
            return SessionEnd::Failed;
        }
        offset = held;
    }
}

bool cGoogleDriveHandler::setModifiedDate(CloudNode* node, const cString& modifiedDate) {
    lastFailure = CloudFailure::Other;
    if (!isAuthorised() || node == nullptr || node->id.empty() || modifiedDate.empty())
        return false;
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) +
                      "?setModifiedDate=true&" + keyParameter();
    std::string body = "{\n \"modifiedDate\": \"" + jsonEscape(modifiedDate.c_str()) + "\"\n}";
    HttpResult r = runRequest(*this, HttpRequest::patch(url, body, {kJsonUtf8Line, bearerLine()}));
    if (!r.succeeded() || !r.answered() || std::strstr(reply.c_str(), "\"error\":") != nullptr)
        return false;
    const char* cursor = reply.c_str();
    cString date;
    jsonString(cursor, "\"modifiedDate\":", date);
    if (date.empty()) return false;
    node->modifiedDate = date;
    lastFailure = CloudFailure::None;
    return true;
}
