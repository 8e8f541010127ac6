// Lost answers: a create, rename or trash whose answer was cut, dropped or
// unusable may still have been carried out. These lookups ask the service what
// it holds, so that the volume's view and the caller's answer agree with it.
// Task process only, inside the operation whose answer was lost.
#include "backend/content_md5.h"
#include "backend/google_drive_handler.h"
#include "backend/listing_page.h"
#include "backend/url_encoding.h"

namespace {
// text as a quoted value of the files query language.
std::string queryQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

bool poolHolds(cCloudHandler& h, const std::string& id) {
    for (CloudNode* node : h.nodes)
        if (node->id.sameText(id.c_str())) return true;
    return false;
}
} // namespace

// The entry the create made is the newest one titled title, of the node's kind,
// in the node's folder, that the pool does not hold: the volume creates only
// names its listed folder lacks.
bool cGoogleDriveHandler::findCreatedItem(const CloudNode* node, const std::string& title,
                                          DriveItem& made) {
    const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
    std::string query = "title = " + queryQuoted(title) + " and " + queryQuoted(parent) +
                        " in parents and trashed = false";
    HttpResult r =
        runWithToken(HttpRequest::get(config_.apiHost + "/drive/v2/files?maxResults=100&q=" +
                                          percentEncode(query.c_str()) + "&" + keyParameter(),
                                      {bearerLine()}));
    ListingPage page;
    std::string error;
    if (!r.succeeded() || !r.answered() || !readListingPage(replyText(), page, error)) return false;
    const DriveItem* newest = nullptr;
    for (const DriveItem& item : page.items) {
        bool folder = item.mimeType == kFolderType;
        if (item.title != title || folder != (node->isFolder != 0) || poolHolds(*this, item.id))
            continue;
        if (newest == nullptr || item.createdDate > newest->createdDate) newest = &item;
    }
    if (newest == nullptr) return false;
    made = *newest;
    return true;
}

bool cGoogleDriveHandler::adoptCreatedEntry(CloudNode* node, const std::string& title) {
    DriveItem made;
    if (!findCreatedItem(node, title, made)) return false;
    cString parentId = node->parentId;
    fillNode(*this, made, node);
    node->parentId = parentId;
    logLine("the answer to creating '" + title + "' was lost; the service made it as " + made.id);
    return true;
}

bool cGoogleDriveHandler::confirmUploaded(CloudNode* node, const ContentSource& content) {
    DriveItem item;
    bool found = node->id.empty() ? findCreatedItem(node, node->driveTitle.c_str(), item)
                                  : fetchItem(node->id, item) == 1;
    if (!found || item.trashed || item.fileSize != content.contentLength() ||
        item.md5Checksum.empty())
        return false;
    std::string md5 = ContentMd5(content);
    if (md5.empty() || md5 != item.md5Checksum) return false;
    cString parentId = node->parentId;
    fillNode(*this, item, node);
    node->parentId = parentId;
    node->fileSize = content.contentLength();
    failure = CloudFailure::None;
    logLine("the answers to uploading '" + std::string(node->driveTitle.c_str()) +
            "' were lost; the drive holds its content (" + item.id + ", MD5 " + md5 + ")");
    return true;
}

int cGoogleDriveHandler::fetchItem(const cString& id, DriveItem& item) {
    HttpResult r = runWithToken(HttpRequest::get(
        config_.apiHost + "/drive/v2/files/" + percentEncode(id.c_str()) + "?" + keyParameter(),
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
    bool sameFolder =
        node->parentId.empty() ? item.inRoot : item.parentId == node->parentId.c_str();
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
