/*
 * Sends a file's content and, when the drive answers that the file changed since, works down a
 * ladder: one conditional retry, then a new file beside the old. The retry happens only if a fresh
 * look at the drive shows the bytes being replaced are still there, so it cannot overwrite another
 * edit. The end returned belongs to the last upload tried, or to the refused first one when the
 * ladder stops early.
 */
#include "backend/conflict_copies.h"

#include "backend/json_reader.h"
#include "backend/url_encoding.h"

#include <cstdio>

namespace {
// The version the drive holds of order.id when its content is still the one
// the order replaces (only its metadata changed since); "" otherwise.
std::string sameContentVersion(const UploadLink& link, const UploadOrder& order) {
    // Without a checksum and size to compare, no request is spent and the caller goes on to the
    // copy.
    if (order.heldMd5.empty() || order.heldSize < 0) return "";
    HttpResult r =
        link.run(HttpRequest::get(link.apiHost + "/drive/v2/files/" +
                                      percentEncode(order.id.c_str()) + "?" + link.keyParameter,
                                  {link.bearerLine}));
    JsonValue resource;
    DriveItem item;
    std::string why;
    // A failed lookup, an unreadable reply and a trashed file all count as different content: in
    // doubt the copy is made, not the overwrite.
    if (!r.succeeded() || !r.answered() || !readJson(link.replyText(), resource, why) ||
        !readDriveItem(resource, item, why) || item.trashed)
        return "";
    bool same = item.md5Checksum == order.heldMd5 && item.fileSize == order.heldSize;
    // An unchanged etag also gives "", since sending under it would repeat the condition just
    // refused.
    return same && item.etag != order.ifMatch ? item.etag : "";
}
} // namespace

std::string ConflictTitle(const std::string& title, std::time_t when) {
    std::tm local{};
    // Upload threads may run this at once; localtime would share one static result between them.
    localtime_r(&when, &local);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, " (conflict %04d-%02d-%02d %02d%02d%02d)",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    size_t dot = title.rfind('.');
    // "a.tar.gz" has its last dot at 5 and becomes "a.tar (conflict ...).gz"; ".profile" and
    // "notes." take the stamp at their end.
    if (dot == std::string::npos || dot == 0 || dot + 1 == title.size()) return title + stamp;
    return title.substr(0, dot) + stamp + title.substr(dot);
}

UploadEnd SendKeepingBoth(const UploadLink& link, const UploadOrder& order,
                          const ContentSource& content,
                          const std::function<std::string(CloudFailure&)>& newId, std::time_t when,
                          const std::function<bool()>& withdrawn) {
    UploadEnd end = SendUpload(link, order, content);
    if (end.ok || end.failure != CloudFailure::Changed || order.id.empty() || order.ifMatch.empty())
        return end;
    if (withdrawn && withdrawn()) return end;
    std::string now = sameContentVersion(link, order);
    if (!now.empty()) {
        UploadOrder again = order;
        again.ifMatch = now;
        UploadEnd retried = SendUpload(link, again, content);
        // Only a second Changed goes on to the copy; other failures return without one.
        if (retried.ok || retried.failure != CloudFailure::Changed) return retried;
    }
    UploadOrder beside;
    beside.title = ConflictTitle(order.title.empty() ? order.id : order.title, when);
    beside.parentId = order.parentId.empty() ? "root" : order.parentId;
    beside.executable = order.executable;
    beside.besideOf = order.id;
    CloudFailure failure = CloudFailure::None;
    beside.newId = newId(failure);
    if (beside.newId.empty()) {
        // An end that is not ok must name a failure, even if newId gave none.
        end.failure = failure == CloudFailure::None ? CloudFailure::Service : failure;
        end.logLines.push_back("'" + order.title +
                               "' changed on the drive since this mount "
                               "last saw it, and no copy of this mount's content could be made "
                               "beside it yet");
        return end;
    }
    UploadEnd kept = SendUpload(link, beside, content);
    for (auto it = kept.logLines.begin(); it != kept.logLines.end(); ++it)
        end.logLines.push_back(*it);
    // The first attempt's lines come before the copy's, keeping the log in order of events.
    kept.logLines = std::move(end.logLines);
    if (kept.ok)
        kept.logLines.push_back("'" + order.title +
                                "' changed on the drive since this mount last "
                                "saw it: the other edit stays, and this mount's content is "
                                "stored beside it as '" +
                                beside.title + "' (" + kept.item.id + ")");
    else
        kept.logLines.push_back("'" + order.title +
                                "' changed on the drive since this mount "
                                "last saw it, and the copy of this mount's content as '" +
                                beside.title + "' failed; it is tried again");
    return kept;
}
