// Uploads of file content and changes of modification dates on the Drive
// back-end, on the task process's handle (see upload_sender.h for how the
// content goes). Task process only.
#include "backend/google_drive_handler.h"

#include "backend/conflict_copies.h"
#include "backend/json_text.h"
#include "backend/transfer_progress.h"
#include "backend/upload_sender.h"
#include "backend/url_encoding.h"

namespace {
constexpr const char* kJsonUtf8Line = "Content-Type: application/json; charset=UTF-8";
} // namespace

// The functions in the link hold this handler and use its one reply buffer, so replyText gives the
// reply of the latest request. The bearer line is a copy taken now; a link kept across a token
// renewal still carries the old line.
UploadLink cGoogleDriveHandler::taskLink() {
    UploadLink link;
    link.run = [this](const HttpRequest& request) { return runWithToken(request); };
    link.replyText = [this] { return replyText(); };
    link.apiHost = config_.apiHost;
    link.keyParameter = itemParameters();
    link.bearerLine = bearerLine();
    link.settings = uploadSettings;
    return link;
}

GeneratedIds::Fetch cGoogleDriveHandler::idFetch(const UploadLink& link) const {
    return {link.run, link.replyText, link.apiHost, link.keyParameter, link.bearerLine};
}

// Gives the node an id to be created under, unless it has one of either kind. The id kept for a
// command that runs again comes first, then one from the generated batch. On false, fail() has
// already set the failure.
bool cGoogleDriveHandler::takeNewId(CloudNode* node) {
    if (!node->id.empty() || !node->newId.empty()) return true;
    // A change command that runs again (backend/beside_requests.h) makes what
    // it makes under the id it sent before.
    node->newId = beside.keptId();
    if (!node->newId.empty()) return true;
    CloudFailure kind = CloudFailure::None;
    node->newId = generatedIds->take(idFetch(taskLink()), kind);
    beside.keepId(node->newId);
    return !node->newId.empty() || fail(kind);
}

bool cGoogleDriveHandler::uploadContent(CloudNode* node, const ContentSource& content,
                                        const cString& modifiedDate) {
    if (!beginOperation()) return false;
    // A failed takeNewId has recorded its own failure, so only the null node calls fail() here.
    if (node == nullptr || !takeNewId(node))
        return node == nullptr ? fail(CloudFailure::Service) : false;
    UploadLink link = taskLink();
    TransferProgress progress(TransferDirection::Upload, node->title.c_str(),
                              content.contentLength());
    progress.waitedFor(); // the close (or fsync) that commits the file waits
    link.progress = [&progress](int64_t done) { progress.reached(done); };
    // Supplies a further id should SendKeepingBoth need one. It refers to the local link, so it
    // must not outlive this call.
    auto newId = [this, &link](CloudFailure& kind) {
        return generatedIds->take(idFetch(link), kind);
    };
    UploadEnd end = SendKeepingBoth(link, UploadOrderFor(*this, node, modifiedDate), content, newId,
                                    std::time(nullptr));
    for (const std::string& line : end.logLines) logLine(line);
    // Cleared before the outcome is checked, so that a failed upload does not leave the item of an
    // earlier one here.
    storedBeside = DriveItem();
    if (!end.ok) return fail(end.failure);
    // When besideOf is set, the content was stored as another item. That item goes to
    // storedBeside, and the node is not filled from it, which would give it the identity of the
    // other file.
    if (!end.besideOf.empty()) {
        storedBeside = end.item;
    } else {
        TakeUploadedItem(*this, node, end.item, content.contentLength());
    }
    failure = CloudFailure::None;
    return true;
}

bool cGoogleDriveHandler::setModifiedDate(CloudNode* node, const cString& modifiedDate) {
    if (!beginOperation()) return false;
    if (node == nullptr || node->id.empty() || modifiedDate.empty())
        return fail(CloudFailure::Service);
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) +
                      "?setModifiedDate=true&" + itemParameters();
    std::string body =
        "{\n \"modifiedDate\": \"" + encodeJsonString(modifiedDate.c_str()) + "\"\n}";
    HttpResult r = runMatched(HttpRequest::patch(url, body, {kJsonUtf8Line, bearerLine()}), node);
    // parseItem refills the node from the reply, so the etag from before is copied first;
    // ownVersionMoved needs it to tell this change from someone else's.
    cString sent = node->etag;
    if (r.succeeded() && r.answered() && parseItem(*this, replyText(), node)) {
        ownVersionMoved(*this, node, sent);
        return true;
    }
    return failWith(r);
}
