// Lost answers: a create, rename or trash whose answer was cut, dropped or
// unusable may still have been carried out. These lookups ask the service what
// it holds, so that the volume's view and the caller's answer agree with it.
// Task process only, inside the operation whose answer was lost.
#include "backend/google_drive_handler.h"
#include "backend/listing_page.h"
#include "backend/url_encoding.h"
#include "volume/drive_item_node.h"

bool cGoogleDriveHandler::adoptCreatedEntry(CloudNode* node) {
    DriveItem made;
    cString id(node->newId.c_str());
    if (node->newId.empty() || fetchItem(id, made) != 1 || made.trashed) return false;
    bool folder = made.mimeType == kFolderType;
    if (folder != (node->isFolder != 0)) return false;
    cString parentId = node->parentId;
    fillNode(*this, made, node);
    node->parentId = parentId;
    node->newId.clear();
    logLine("the answer to creating '" + made.title + "' was lost; the service made it as " +
            made.id);
    return true;
}

HttpResult cGoogleDriveHandler::runMatched(HttpRequest request, CloudNode* node) {
    if (!keepConflicts || node == nullptr || node->etag.empty()) return runWithToken(request);
    std::vector<std::string> headers = request.headers;
    request.headers.push_back("If-Match: " + std::string(node->etag.c_str()));
    HttpResult r = runWithToken(request);
    DriveItem now;
    if (!r.completed || r.status != 412 || fetchItem(node->id, now) != 1 || now.etag.empty())
        return r;
    logLine("'" + now.title + "' changed on the drive since this mount last saw it; the change " +
            "made here is applied to the newer version");
    node->etag = now.etag.c_str();
    request.headers = std::move(headers);
    request.headers.push_back("If-Match: " + now.etag);
    return runWithToken(request);
}

int cGoogleDriveHandler::fetchItem(const cString& id, DriveItem& item) {
    HttpResult r = runWithToken(HttpRequest::get(
        config_.apiHost + "/drive/v2/files/" + percentEncode(id.c_str()) + "?" + itemParameters(),
        {bearerLine()}));
    if (r.completed && (r.status == 404 || r.status == 410)) return 0;
    JsonValue resource;
    std::string why;
    if (r.succeeded() && r.answered() && readJson(replyText(), resource, why) &&
        readDriveItem(resource, item, why))
        return 1;
    return -1;
}

bool cGoogleDriveHandler::confirmRenamed(CloudNode* node, const std::string& title) {
    DriveItem item;
    if (fetchItem(node->id, item) != 1) return false;
    bool sameFolder = volumeParentOf(*this, item) == node->parentId.c_str();
    if (item.title != title || !sameFolder || item.trashed) return false;
    fillNode(*this, item, node);
    logLine("the answer to renaming " + item.id + " was lost; the service holds the new name");
    return true;
}

bool cGoogleDriveHandler::confirmTrashed(CloudNode* node) {
    DriveItem item;
    int found = fetchItem(node->id, item);
    if (found == -1 || (found == 1 && !item.trashed)) return false;
    logLine("the answer to trashing " + std::string(node->id.c_str()) +
            " was lost; the service holds it " + (found == 0 ? "no more" : "in the trash"));
    return true;
}
