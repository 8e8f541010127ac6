#include "backend/upload_sender.h"

#include "backend/content_md5.h"
#include "backend/google_drive_handler.h"
#include "backend/json_reader.h"
#include "backend/json_text.h"
#include "backend/mode_property.h"
#include "backend/server_numbers.h"
#include "backend/url_encoding.h"
#include "support/dates.h"

#include <algorithm>
#include <optional>

namespace {
constexpr const char* kOctetStreamLine = "Content-Type: application/octet-stream";
constexpr const char* kJsonUtf8Line = "Content-Type: application/json; charset=UTF-8";
// "Expect:" sends a body at once, with no 100-continue round trip.
constexpr const char* kNoExpectLine = "Expect:";
constexpr const char* kBoundary = "cirrusvol-part-7d1b0c";
// On every upload address: the file may lie in a shared drive (the service
// answers 404 for its items without it).
constexpr const char* kAllDrives = "&supportsAllDrives=true";
// Chunks (or status queries) in a row that may fail without the upload moving
// on before it is given up.
constexpr int kChunkFailuresInARow = 5;

// The bytes a session of total bytes (-1: not known yet) holds, from the Range
// header of a 308 ("bytes=0-N", N below total); 0 without one, -1 for any other
// value.
int64_t heldBytes(const HttpResult& r, int64_t total) {
    std::string range = r.header("range");
    if (range.empty()) return 0;
    const std::string prefix = "bytes=0-";
    if (range.rfind(prefix, 0) != 0) return -1;
    std::optional<uint64_t> last = decimalValue(std::string_view(range).substr(prefix.size()));
    if (!last || (total >= 0 && *last >= static_cast<uint64_t>(total))) return -1;
    return static_cast<int64_t>(*last) + 1;
}

// The total of a Content-Range: '*' while the content is still growing.
std::string totalText(int64_t total) {
    return total < 0 ? "*" : std::to_string(total);
}

std::string contentRange(int64_t first, int64_t last, int64_t total) {
    return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           totalText(total);
}

// A status that says where a session stands: stored (200, 201), held (308) or
// gone (404, 410).
bool tellsWhereItStands(long status) {
    return status == 200 || status == 201 || status == 308 || status == 404 || status == 410;
}

enum class SessionEnd { Stored, Expired, Failed, Lost };

// One upload's run: the link, the order and what has happened so far.
class Upload {
  public:
    Upload(const UploadLink& link, const UploadOrder& order, const ContentSource& content)
        : link_(link), order_(order), content_(content),
          total_(content.growing() ? -1 : content.contentLength()) {}

    // Growing content goes in a session whatever its size: its chunks go as
    // they are written, its length is told with the last one.
    UploadEnd run() {
        if (held() && metadataOnly()) {
            end_.besideOf = order_.besideOf;
            return std::move(end_);
        }
        bool sent = total_ < 0 || total_ > link_.settings.resumableThreshold ? resumable()
                    : order_.id.empty()                                      ? multipart()
                    : order_.modifiedDate.empty() && !order_.setMode         ? media()
                                                                             : multipartUpdate();
        if (sent) keepDate();
        end_.besideOf = order_.besideOf;
        return std::move(end_);
    }

  private:
    const UploadLink& link_;
    const UploadOrder& order_;
    const ContentSource& content_;
    int64_t total_; // -1 while growing content is not final

    UploadEnd end_;

    const std::string& fileId() const { return order_.id.empty() ? order_.newId : order_.id; }

    bool fail(CloudFailure kind) {
        end_.ok = false;
        end_.failure = kind;
        return false;
    }
    bool failWith(const HttpResult& r) { return fail(classifyFailure(r, link_.replyText())); }

    // The If-Match line of an upload to an existing file, when the order names
    // the version it replaces.
    void addVersionLine(std::vector<std::string>& headers) const {
        if (!order_.id.empty() && !order_.ifMatch.empty())
            headers.push_back("If-Match: " + order_.ifMatch);
    }
    // A refusal as changed since (412) of a request that was sent more than
    // once may answer the repeat of an upload that was stored: the drive then
    // holds this content.
    static bool mayBeOwnRepeat(const HttpResult& r) {
        return r.completed && r.status == 412 && r.attempts > 1;
    }

    // Takes the file resource that answered into the end.
    bool takeReply(const HttpResult& r) {
        JsonValue resource;
        std::string why;
        if (!r.succeeded() || !r.answered()) return failWith(r);
        if (!readJson(link_.replyText(), resource, why) ||
            !readDriveItem(resource, end_.item, why)) {
            end_.logLines.push_back("an upload was answered with a file resource that cannot "
                                    "be used: " +
                                    why);
            return fail(CloudFailure::Service);
        }
        end_.ok = true;
        end_.failure = CloudFailure::None;
        if (link_.progress) link_.progress(total_);
        return true;
    }

    // The metadata of a new file (with its generated id) or of a session.
    std::string metadata(bool withDate) const {
        std::string body = "{";
        auto member = [&body](const std::string& text) {
            body += std::string(body.size() > 1 ? "," : "") + "\n " + text;
        };
        if (order_.id.empty()) {
            member("\"id\": \"" + encodeJsonString(order_.newId) + "\"");
            member("\"title\": \"" + encodeJsonString(order_.title) + "\"");
            member("\"parents\": [{\"id\":\"" +
                   encodeJsonString(order_.parentId.empty() ? "root" : order_.parentId) + "\"}]");
            if (order_.executable) member(modePropertyMember(true));
        } else if (order_.setMode) {
            member(modePropertyMember(order_.executable));
        }
        if (withDate && !order_.modifiedDate.empty())
            member("\"modifiedDate\": \"" + encodeJsonString(order_.modifiedDate) + "\"");
        return body + "\n}";
    }

    // The drive holds this very content under the file's id, as the order
    // says an earlier upload left it.
    bool held() const {
        return !order_.id.empty() && !order_.heldMd5.empty() && order_.heldSize == total_ &&
               ContentMd5(content_) == order_.heldMd5;
    }

    // Content the drive holds: only the date and the execute bit go, as one
    // patch of the version the order names (or, with nothing to change, a
    // look at the file). True when that ended the upload (done or failed);
    // false when the file changed on the drive since, and the content goes
    // its usual way.
    bool metadataOnly() {
        bool date = !order_.modifiedDate.empty() &&
                    !sameInstant(order_.heldDate.c_str(), order_.modifiedDate.c_str());
        std::string body = "{";
        if (date) body += "\n \"modifiedDate\": \"" + encodeJsonString(order_.modifiedDate) + "\"";
        if (order_.setMode)
            body += std::string(date ? "," : "") + "\n " + modePropertyMember(order_.executable);
        body += "\n}";
        std::string url = link_.apiHost + "/drive/v2/files/" + percentEncode(order_.id.c_str()) +
                          "?" +
                          (date ? "setModifiedDate=true&" : "modifiedDateBehavior=noChange&") +
                          link_.keyParameter;
        std::vector<std::string> headers = {link_.bearerLine};
        bool patch = date || order_.setMode;
        if (patch) {
            headers.push_back(kJsonUtf8Line);
            addVersionLine(headers);
        }
        HttpResult r = link_.run(patch ? HttpRequest::patch(url, body, std::move(headers))
                                       : HttpRequest::get(url, std::move(headers)));
        if (r.completed && r.status == 412) return false;
        if (!takeReply(r)) return true;
        const DriveItem& item = end_.item;
        if (item.md5Checksum == order_.heldMd5 && item.fileSize == total_ &&
            (patch || order_.ifMatch.empty() || item.etag == order_.ifMatch))
            return true;
        end_ = UploadEnd{};
        return false;
    }

    // After a request that may have been carried out but brought no usable
    // answer: the drive holds the content when the file's size and MD5 say so.
    bool confirm(CloudFailure kind) {
        HttpResult r = link_.run(HttpRequest::get(link_.apiHost + "/drive/v2/files/" +
                                                      percentEncode(fileId().c_str()) + "?" +
                                                      link_.keyParameter,
                                                  {link_.bearerLine}));
        JsonValue resource;
        DriveItem item;
        std::string why;
        if (!r.succeeded() || !r.answered() || !readJson(link_.replyText(), resource, why) ||
            !readDriveItem(resource, item, why) || item.trashed || item.fileSize != total_ ||
            item.md5Checksum.empty())
            return fail(kind);
        std::string md5 = ContentMd5(content_);
        if (md5.empty() || md5 != item.md5Checksum) return fail(kind);
        end_.item = item;
        end_.ok = true;
        end_.failure = CloudFailure::None;
        end_.logLines.push_back("the answers to uploading '" + item.title +
                                "' were lost; the drive holds its content (" + item.id + ", MD5 " +
                                md5 + ")");
        return true;
    }

    bool multipart() {
        std::string body = MultipartBody(kBoundary, metadata(true), content_);
        if (body.empty() && total_ > 0) return fail(CloudFailure::Service);
        HttpRequest request = HttpRequest::post(
            link_.apiHost + "/upload/drive/v2/files?uploadType=multipart" + kAllDrives, body,
            {link_.bearerLine,
             std::string("Content-Type: multipart/related; boundary=") + kBoundary, kNoExpectLine});
        // The id makes a repeat harmless: the service refuses a second create.
        request.idempotent = true;
        // The content counts as sent once the body's end has gone.
        tellSending(request, -static_cast<int64_t>(body.size() - static_cast<size_t>(total_)));
        HttpResult r = link_.run(request);
        if (takeReply(r)) return true;
        CloudFailure kind = end_.failure;
        if (mayHaveActed(r) || (r.completed && r.status == 409)) return confirm(kind);
        return false;
    }

    // New content for a stored file with the date the order names, in one
    // request: the metadata part carries the date.
    bool multipartUpdate() {
        std::string body = MultipartBody(kBoundary, metadata(true), content_);
        if (body.empty() && total_ > 0) return fail(CloudFailure::Service);
        std::vector<std::string> headers = {
            link_.bearerLine, std::string("Content-Type: multipart/related; boundary=") + kBoundary,
            kNoExpectLine};
        addVersionLine(headers);
        HttpRequest request = HttpRequest::putText(
            link_.apiHost + "/upload/drive/v2/files/" + percentEncode(order_.id.c_str()) +
                "?uploadType=multipart&setModifiedDate=true" + kAllDrives,
            body, std::move(headers));
        tellSending(request, -static_cast<int64_t>(body.size() - static_cast<size_t>(total_)));
        HttpResult r = link_.run(request);
        if (takeReply(r)) return true;
        CloudFailure kind = end_.failure;
        if (mayHaveActed(r) || mayBeOwnRepeat(r)) return confirm(kind);
        return false;
    }

    bool media() {
        std::string url = link_.apiHost + "/upload/drive/v2/files/" +
                          percentEncode(order_.id.c_str()) + "?uploadType=media" + kAllDrives;
        std::vector<std::string> headers = {link_.bearerLine, kOctetStreamLine, kNoExpectLine};
        addVersionLine(headers);
        HttpRequest request = HttpRequest::put(url, &content_, 0, total_, std::move(headers));
        tellSending(request, 0);
        HttpResult r = link_.run(request);
        if (takeReply(r)) return true;
        CloudFailure kind = end_.failure;
        if (mayHaveActed(r) || mayBeOwnRepeat(r)) return confirm(kind);
        return false;
    }

    bool resumable() {
        // A session that expires on the way is started once more, from the first byte.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::string location;
            if (!startSession(location)) return false;
            SessionEnd end = sendChunks(location);
            if (end == SessionEnd::Lost) return confirm(end_.failure);
            if (end != SessionEnd::Expired) return end == SessionEnd::Stored;
        }
        return fail(CloudFailure::Service);
    }

    bool startSession(std::string& location) {
        std::string url = link_.apiHost + "/upload/drive/v2/files";
        url += order_.id.empty() ? "?uploadType=resumable"
                                 : "/" + percentEncode(order_.id.c_str()) + "?uploadType=resumable";
        url += kAllDrives;
        if (!order_.id.empty() && !order_.modifiedDate.empty()) url += "&setModifiedDate=true";
        std::vector<std::string> headers = {link_.bearerLine, kJsonUtf8Line,
                                            "X-Upload-Content-Type: application/octet-stream",
                                            kNoExpectLine};
        if (total_ >= 0) headers.push_back("X-Upload-Content-Length: " + std::to_string(total_));
        addVersionLine(headers);
        HttpResult r = order_.id.empty()
                           ? link_.run(HttpRequest::post(url, metadata(true), headers))
                           : link_.run(HttpRequest::putText(url, metadata(true), headers));
        if (!r.succeeded()) return failWith(r);
        location = r.header("location");
        // The session address carries the bearer token: it must lie on the API host.
        if (location.rfind(link_.apiHost + "/", 0) != 0) {
            end_.logLines.push_back("a resumable upload was offered at an address off the API "
                                    "host: '" +
                                    location + "'");
            return fail(CloudFailure::Service);
        }
        return true;
    }

    HttpResult statusQuery(const std::string& location) {
        return link_.run(HttpRequest::putText(
            location, "",
            {link_.bearerLine, "Content-Range: bytes */" + totalText(total_), kNoExpectLine}));
    }

    SessionEnd sendChunks(const std::string& location);

    // The bytes request sends, from from on in the content, go to the
    // progress as they go.
    void tellSending(HttpRequest& request, int64_t from) const {
        if (!link_.progress) return;
        request.sending = [this, from](int64_t sent) {
            int64_t done = total_ < 0 ? from + sent : std::min(total_, from + sent);
            link_.progress(std::max<int64_t>(0, done));
        };
    }

    // Keeps the modification date and the execute bit the order names where
    // the upload could not: a request that carried no metadata, or a create
    // found made already by an earlier attempt (a lost answer, or a mount
    // that ended before it) whose bit or date was changed since.
    void keepDate() {
        bool date = !order_.modifiedDate.empty() &&
                    !sameInstant(end_.item.modifiedDate.c_str(), order_.modifiedDate.c_str());
        bool mode =
            (order_.id.empty() || order_.setMode) && order_.executable != end_.item.executable;
        if (!date && !mode) return;
        std::string url = link_.apiHost + "/drive/v2/files/" + percentEncode(end_.item.id.c_str()) +
                          (date ? "?setModifiedDate=true&" : "?modifiedDateBehavior=noChange&") +
                          link_.keyParameter;
        std::string body = "{";
        if (date) body += "\n \"modifiedDate\": \"" + encodeJsonString(order_.modifiedDate) + "\"";
        if (mode)
            body += std::string(date ? "," : "") + "\n " + modePropertyMember(order_.executable);
        body += "\n}";
        HttpResult r = link_.run(HttpRequest::patch(url, body, {kJsonUtf8Line, link_.bearerLine}));
        JsonValue resource;
        DriveItem item;
        std::string why;
        if (r.succeeded() && r.answered() && readJson(link_.replyText(), resource, why) &&
            readDriveItem(resource, item, why)) {
            end_.item = item;
            return;
        }
        // The content is stored: only its date or bit is not; the next change sets it.
        end_.logLines.push_back("the modification date or execute bit of '" + end_.item.title +
                                "' could not be kept after its upload");
    }
};

SessionEnd Upload::sendChunks(const std::string& location) {
    int64_t offset = 0;
    int failures = 0;
    for (;;) {
        // Growing content: the next chunk once it is written, else the rest once final.
        if (total_ < 0) {
            ContentSource::Growth growth = content_.waitFor(offset + link_.settings.chunkSize);
            if (growth.givenUp || (growth.final && growth.length < offset)) {
                fail(CloudFailure::Interrupted);
                return SessionEnd::Failed;
            }
            if (growth.final) total_ = growth.length;
        }
        HttpResult r;
        if (total_ < 0 || offset < total_) {
            int64_t n = total_ < 0 ? link_.settings.chunkSize
                                   : std::min(link_.settings.chunkSize, total_ - offset);
            HttpRequest chunk =
                HttpRequest::put(location, &content_, offset, n,
                                 {link_.bearerLine, kOctetStreamLine,
                                  contentRange(offset, offset + n - 1, total_), kNoExpectLine});
            // Part of a chunk may have been stored: the status query below finds
            // where to go on from, rather than the request path sending it again.
            chunk.idempotent = false;
            tellSending(chunk, offset);
            r = link_.run(chunk);
        } else {
            r = statusQuery(location); // everything went, but no answer said so
        }
        // A failed or cut chunk: ask where the upload stands and go on from there.
        bool retryable = !r.completed || r.status >= 500 || r.status == 408 || r.status == 429;
        if (retryable) {
            if (++failures > kChunkFailuresInARow) {
                failWith(r);
                return mayHaveActed(r) ? SessionEnd::Lost : SessionEnd::Failed;
            }
            HttpResult asked = statusQuery(location);
            // An answer that tells nothing: send again from where the upload stood.
            if (!asked.completed || !tellsWhereItStands(asked.status)) continue;
            r = asked;
        }
        if (r.status == 200 || r.status == 201) {
            // A success whose resource cannot be read: the content may be stored.
            return takeReply(r) ? SessionEnd::Stored : SessionEnd::Lost;
        }
        if (r.status == 404 || r.status == 410) return SessionEnd::Expired;
        if (r.status != 308) {
            failWith(r);
            return SessionEnd::Failed;
        }
        int64_t held = heldBytes(r, total_);
        if (held < 0) {
            end_.logLines.push_back("a resumable upload of " + std::to_string(total_) +
                                    " bytes was answered with the range '" + r.header("range") +
                                    "', which lies outside it; the upload failed");
            fail(CloudFailure::Service);
            return SessionEnd::Failed;
        }
        if (held > offset) {
            failures = 0;
            if (link_.progress) link_.progress(held);
        } else if (!retryable && ++failures > kChunkFailuresInARow) {
            fail(CloudFailure::Service);
            return SessionEnd::Failed;
        }
        offset = held;
    }
}
} // namespace

std::string MultipartBody(const std::string& boundary, const std::string& metadata,
                          const ContentSource& content) {
    std::string body = "--" + boundary + "\r\n" + kJsonUtf8Line + "\r\n\r\n" + metadata + "\r\n--" +
                       boundary + "\r\n" + kOctetStreamLine + "\r\n\r\n";
    int64_t total = content.contentLength();
    size_t start = body.size();
    body.resize(start + static_cast<size_t>(total));
    int64_t done = 0;
    while (done < total) {
        int64_t got =
            content.readAt(done, body.data() + start + done, static_cast<size_t>(total - done));
        if (got <= 0) return "";
        done += got;
    }
    return body + "\r\n--" + boundary + "--\r\n";
}

UploadEnd SendUpload(const UploadLink& link, const UploadOrder& order,
                     const ContentSource& content) {
    if (order.id.empty() && order.newId.empty()) {
        UploadEnd end;
        end.failure = CloudFailure::Service;
        end.logLines.push_back("a new file cannot be uploaded without an id");
        return end;
    }
    return Upload(link, order, content).run();
}

UploadEnd DeleteMadeFile(const UploadLink& link, const std::string& id, const std::string& label) {
    HttpResult r = link.run(HttpRequest::remove(
        link.apiHost + "/drive/v2/files/" + percentEncode(id.c_str()) + "?" + link.keyParameter,
        {link.bearerLine}));
    UploadEnd end;
    // A repeat after a lost answer finds nothing: deleted, as asked.
    bool deleted = r.succeeded() || (r.completed && r.status == 404 && r.attempts > 1);
    if (deleted || (r.completed && r.status == 404)) {
        end.ok = true;
        end.logLines.push_back("'" + label + "' was removed here after its upload began; " +
                               (deleted ? "what that upload made on the drive is deleted ("
                                        : "the drive holds nothing of it (") +
                               id + ")");
        return end;
    }
    end.failure = classifyFailure(r, link.replyText());
    return end;
}
