/*
 * Checks and reads requests that name or change files, for the route handlers to use. The helpers
 * share one convention: on failure they have already written the error reply, and the caller must
 * return without writing another. A change typically passes through changeableFile, which finds
 * the file and tests If-Match, then readChange, which turns the body and query into a
 * MetadataChange, then actionOf and permitted. New entries go through readNewMetadata and addFile
 * instead.
 */
#include "file_requests.h"

#include "render.h"
#include "replies.h"
#include "text.h"

#include <algorithm>
#include <vector>

namespace emu {

namespace {
// Folders match as well, since their type is application/vnd.google-apps.folder.
bool isGoogleType(const std::string& mimeType) {
    return mimeType.rfind("application/vnd.google-apps.", 0) == 0;
}

// The comma-separated ids of parameter name, "root" taken for the root's id.
std::vector<std::string> idList(const DriveState& drive, const httplib::Request& req,
                                const char* name) {
    std::vector<std::string> ids;
    std::string text = req.get_param_value(name);
    size_t start = 0;
    // Empty pieces are dropped, so "a,,b" gives two ids, and a parameter that is absent gives
    // none.
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string id =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!id.empty()) ids.push_back(drive.resolve(id));
        start = comma == std::string::npos ? text.size() : comma + 1;
    }
    return ids;
}

// Reads the string member name into out; false (answered) when it is another type.
bool readText(const nlohmann::json& body, const char* name, std::optional<std::string>& out,
              httplib::Response& res) {
    // An absent member succeeds and leaves out unset, which later means "leave this as it is". A
    // JSON null is present but not a string, so it is refused.
    if (!body.contains(name)) return true;
    if (!body[name].is_string()) {
        replyApiError(res, 400, "invalid", std::string("Invalid value for: ") + name);
        return false;
    }
    out = body[name].get<std::string>();
    return true;
}

// Reads one boolean out of the labels object. out stays unset when labels or the label is missing,
// so false in the body can be told from not mentioned.
bool readLabel(const nlohmann::json& body, const char* name, std::optional<bool>& out,
               httplib::Response& res) {
    if (!body.contains("labels")) return true;
    const nlohmann::json& labels = body["labels"];
    if (!labels.is_object() || (labels.contains(name) && !labels[name].is_boolean())) {
        replyApiError(res, 400, "invalid", std::string("Invalid value for: labels.") + name);
        return false;
    }
    if (labels.contains(name)) out = labels[name].get<bool>();
    return true;
}

// The body's properties: a list of objects with a string key (not empty) and
// value, and a visibility of PUBLIC or PRIVATE (PRIVATE when left out); key
// and value together at most 124 bytes. False (answered 400) otherwise.
bool readProperties(const nlohmann::json& body, std::optional<std::vector<FileProperty>>& out,
                    httplib::Response& res) {
    if (!body.contains("properties")) return true;
    const nlohmann::json& list = body["properties"];
    std::vector<FileProperty> properties;
    bool ok = list.is_array();
    // ok is also the loop condition: the first bad entry ends the loop, and one reply after it
    // covers every case.
    for (size_t i = 0; ok && i < list.size(); ++i) {
        const nlohmann::json& p = list[i];
        ok = p.is_object() && p.contains("key") && p["key"].is_string() && p.contains("value") &&
             p["value"].is_string() && (!p.contains("visibility") || p["visibility"].is_string());
        if (!ok) break;
        // The optional visibility was checked to be a string above; value() would throw on another
        // type.
        FileProperty property{p["key"].get<std::string>(), p["value"].get<std::string>(),
                              p.value("visibility", std::string("PRIVATE"))};
        // size() counts bytes, not characters. A key of 24 bytes with a value of 100 just fits;
        // one more byte is refused.
        ok = !property.key.empty() && property.key.size() + property.value.size() <= 124 &&
             (property.visibility == "PRIVATE" || property.visibility == "PUBLIC");
        if (ok) properties.push_back(std::move(property));
    }
    if (!ok) {
        replyApiError(res, 400, "invalid", "Invalid value for: properties");
        return false;
    }
    // Set only when the whole list is good. An empty list is stored as such and is not the same as
    // no list at all.
    out = std::move(properties);
    return true;
}

// The ids of the body's parents, or nothing when it names none; false
// (answered) when parents is malformed.
bool readParents(const DriveState& drive, const nlohmann::json& body,
                 std::optional<std::vector<std::string>>& out, httplib::Response& res) {
    if (!body.contains("parents")) return true;
    const nlohmann::json& parents = body["parents"];
    bool ok = parents.is_array();
    std::vector<std::string> ids;
    for (size_t i = 0; ok && i < parents.size(); ++i) {
        ok = parents[i].is_object() && parents[i].contains("id") && parents[i]["id"].is_string();
        if (ok) ids.push_back(drive.resolve(parents[i]["id"].get<std::string>()));
    }
    if (!ok) {
        replyApiError(res, 400, "invalid", "Invalid value for: parents");
        return false;
    }
    // An empty list and an absent one differ for readChange: the first starts from no parents, the
    // second from the file's present parent.
    out = std::move(ids);
    return true;
}

// True when entry id ("" for a new one) may go into parent; otherwise answers
// 404 (no such parent, or one in a shared drive for a request that does not
// say supportsAllDrives) or 400 (not a folder, or the entry itself or below it).
bool parentAccepted(Service& service, const httplib::Request& req, const std::string& id,
                    const std::string& parent, httplib::Response& res) {
    // This test comes before checkParent, so without supportsAllDrives a parent in a shared drive
    // gets the same 404 as one that does not exist, whatever else is wrong with it.
    auto folder = service.drive.get(parent);
    if (folder && !folder->driveId.empty() && !supportsAllDrives(req)) {
        replyParentNotFound(res, parent);
        return false;
    }
    switch (service.drive.checkParent(id, parent)) {
    case ParentProblem::None:
        return true;
    case ParentProblem::Missing:
        replyParentNotFound(res, parent);
        return false;
    case ParentProblem::NotFolder:
        replyApiError(res, 400, "invalid", "The specified parent is not a folder.", "other",
                      "parents");
        return false;
    case ParentProblem::Cycle:
        replyApiError(res, 400, "invalid",
                      "A folder cannot be moved into itself or into a folder below it.", "other",
                      "parents");
        return false;
    }
    // Reached only by a value outside the cases above, each of which returns.
    return false;
}

void replyCannotAddParent(httplib::Response& res) {
    replyApiError(res, 403, "cannotAddParent", "Increasing the number of parents is not allowed");
}

// The members a new entry and a change share; false when one is malformed.
bool readCommon(const nlohmann::json& body, MetadataChange& change, httplib::Response& res) {
    // The chain stops at the first failure, so at most one error reply is written.
    return readText(body, "title", change.title, res) &&
           readText(body, "description", change.description, res) &&
           readText(body, "mimeType", change.mimeType, res) &&
           readLabel(body, "starred", change.starred, res) &&
           readProperties(body, change.properties, res);
}
} // namespace

// False for an empty type and for the Google ones.
bool usableType(const std::string& type) {
    return !type.empty() && !isGoogleType(type);
}

// Drops the parameters: "text/html ; charset=utf-8" becomes "text/html". With no semicolon, find
// returns npos and substr takes the whole text.
std::string bareType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

// Either parameter is enough, but only the exact text "true" counts; "1" or "True" does not.
bool supportsAllDrives(const httplib::Request& req) {
    return req.get_param_value("supportsAllDrives") == "true" ||
           req.get_param_value("supportsTeamDrives") == "true";
}

std::optional<DriveFile> pathFile(Service& service, const httplib::Request& req,
                                  httplib::Response& res, bool anyDrive) {
    // The route's pattern must capture the id as its first group. The reply below names the id as
    // it was sent, while the lookup uses the resolved one.
    std::string id = req.matches[1];
    auto file = service.drive.get(service.drive.resolve(id));
    // A file in a shared drive is treated as absent unless the request or the caller allows it, so
    // the answer is 404 and not 403.
    if (file && !file->driveId.empty() && !anyDrive && !supportsAllDrives(req)) file.reset();
    if (!file) replyFileNotFound(res, id);
    return file;
}

bool permitted(const DriveFile& file, Action action, httplib::Response& res) {
    // Place passes for any file here. Edit and Trash each ask the file itself.
    bool allowed = action == Action::Place  ? true
                   : action == Action::Edit ? file.editable()
                                            : file.trashable();
    if (!allowed)
        replyApiError(res, 403, "insufficientFilePermissions",
                      "The user does not have sufficient permissions for this file.");
    return allowed;
}

Action actionOf(const MetadataChange& c) {
    // The optional members are tested for being set, not for their value. A body with trashed
    // false is thus still a Trash action, and Trash also wins over a title sent with it. A change
    // of only the star or the parent edits nothing here and counts as Place.
    bool edits = c.title || c.description || c.mimeType || c.properties || c.content ||
                 c.modifiedDate || c.trashed;
    return c.trashed ? Action::Trash : edits ? Action::Edit : Action::Place;
}

// The checks run in a fixed order: 404 for a missing file, 403 for the root of the drive or of a
// shared drive, then 412 for an If-Match that fails. An empty result means the reply is already
// written.
std::optional<DriveFile> changeableFile(Service& service, const httplib::Request& req,
                                        httplib::Response& res) {
    auto file = pathFile(service, req, res);
    if (file && (file->id == service.drive.rootId() || file->driveRoot)) {
        replyApiError(res, 403, "insufficientFilePermissions",
                      "The user does not have sufficient permissions for this file.");
        return std::nullopt;
    }
    // An empty function when the request has no If-Match, hence the test before it is called.
    auto precondition = ifMatchPrecondition(req);
    if (file && precondition && !precondition(*file)) {
        replyPreconditionFailed(res);
        return std::nullopt;
    }
    return file;
}

namespace {
// The entity tags of an If-Match or If-None-Match header: comma-separated,
// quoted, a weak one's W/ dropped; "*" stays as it is.
std::vector<std::string> etagList(const std::string& header) {
    std::vector<std::string> tags;
    size_t start = 0;
    while (start <= header.size()) {
        size_t comma = header.find(',', start);
        std::string tag = trimmed(
            header.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The weak mark goes but the quotes stay, so W/"a" and "a" compare as equal.
        if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
        if (!tag.empty()) tags.push_back(tag);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return tags;
}

bool namesEtag(const std::vector<std::string>& tags, const DriveFile& file) {
    std::string etag = fileEtag(file);
    // The comparison takes in the quotes. An empty list matches nothing, so an If-Match header
    // without any tag fails its precondition.
    return std::any_of(tags.begin(), tags.end(),
                       [&](const std::string& tag) { return tag == "*" || tag == etag; });
}
} // namespace

std::function<bool(const DriveFile&)> ifMatchPrecondition(const httplib::Request& req) {
    if (!req.has_header("If-Match")) return {};
    // The tags are parsed once and owned by the returned function, so it can be kept and called
    // after the request is gone.
    return [tags = etagList(req.get_header_value("If-Match"))](const DriveFile& file) {
        return namesEtag(tags, file);
    };
}

void replyPreconditionFailed(httplib::Response& res) {
    replyApiError(res, 412, "conditionNotMet", "Precondition Failed", "header", "If-Match");
}

// Tells apart two reasons for a change that did not happen: a file still there gets 412, one that
// is gone gets 404.
void replyNotChanged(Service& service, httplib::Response& res, const std::string& id) {
    if (service.drive.exists(id))
        replyPreconditionFailed(res);
    else
        replyFileNotFound(res, id);
}

// True means that the 304 is written and the caller must not add the file. A tag of "*" matches
// whatever version the file has.
bool answeredNotModified(const httplib::Request& req, const DriveFile& file,
                         httplib::Response& res) {
    if (!req.has_header("If-None-Match") ||
        !namesEtag(etagList(req.get_header_value("If-None-Match")), file))
        return false;
    res.status = 304;
    res.set_header("ETag", fileEtag(file));
    res.body.clear();
    return true;
}

// For an id that checkNewId has already refused. The check is repeated to choose the reply, and
// anything other than NotGenerated is answered as a duplicate.
void replyIdRefused(Service& service, httplib::Response& res, const std::string& id) {
    if (service.drive.checkNewId(id) == NewIdCheck::NotGenerated)
        replyApiError(res, 400, "invalid", "The provided file ID is not usable.", "other", "id");
    else
        replyApiError(res, 409, "duplicate", "A file already exists with the provided ID.");
}

bool metadataOnly(Service& service, const httplib::Request& req, httplib::Response& res) {
    // Either sign of an upload is enough: the uploadType parameter, or a multipart body. The
    // header is lowered first because its case may vary.
    if (!req.has_param("uploadType") &&
        lower(req.get_header_value("Content-Type")).rfind("multipart/", 0) != 0)
        return true;
    // The reply points to the right address by putting /upload before the path: /a/b becomes the
    // base URL followed by /upload/a/b.
    replyApiError(res, 400, "wrongUrlForUpload",
                  "Uploads must be sent to the upload URL. Re-send this request to " +
                      service.baseUrl() + "/upload" + req.path);
    return false;
}

std::optional<MetadataChange> readNewMetadata(Service& service, const httplib::Request& req,
                                              const nlohmann::json& body,
                                              const std::string& defaultParent,
                                              httplib::Response& res) {
    MetadataChange change;
    std::optional<std::vector<std::string>> parents;
    std::optional<std::string> id;
    if (!readCommon(body, change, res) || !readParents(service.drive, body, parents, res) ||
        !readText(body, "id", id, res))
        return std::nullopt;
    // An id is optional, but one that is given must pass before the parents are looked at.
    if (id && service.drive.checkNewId(*id) != NewIdCheck::Usable) {
        replyIdRefused(service, res, *id);
        return std::nullopt;
    }
    change.id = id.value_or("");
    // The list is counted as sent, so naming the same parent twice is also refused.
    if (parents && parents->size() > 1) {
        replyCannotAddParent(res);
        return std::nullopt;
    }
    // The body's parent comes first, then the caller's default, then the root. An empty parents
    // list falls through just as a missing one does.
    change.parent = parents && !parents->empty() ? parents->front()
                    : defaultParent.empty()      ? service.drive.rootId()
                                                 : defaultParent;
    if (!parentAccepted(service, req, "", *change.parent, res)) return std::nullopt;
    return change;
}

// Works on a copy, so the caller's metadata keeps its own content pointer. Empty content still
// gives a non-null pointer to an empty string.
std::string addFile(Service& service, const MetadataChange& metadata, const std::string& content) {
    MetadataChange entry = metadata;
    entry.content = std::make_shared<const std::string>(content);
    return service.drive.insert(entry);
}

std::optional<MetadataChange> readChange(Service& service, const httplib::Request& req,
                                         const DriveFile& file, const nlohmann::json& body,
                                         httplib::Response& res) {
    MetadataChange change;
    std::optional<std::vector<std::string>> named;
    if (!readCommon(body, change, res) || !readLabel(body, "trashed", change.trashed, res) ||
        !readParents(service.drive, body, named, res))
        return std::nullopt;
    // Sending the type the file already has is accepted. Otherwise neither the old nor the new
    // type may be a Google one, so a folder cannot become a text file, nor the reverse.
    if (change.mimeType && *change.mimeType != file.mimeType &&
        (isGoogleType(*change.mimeType) || isGoogleType(file.mimeType))) {
        replyApiError(res, 400, "invalid", "The MIME type of this file cannot be changed.");
        return std::nullopt;
    }
    // A parents list in the body replaces the present parent as the starting point; without one,
    // the file's own parent is used, if it has any.
    std::vector<std::string> parents = named.value_or(std::vector<std::string>{});
    if (!named && !file.parent.empty()) parents.push_back(file.parent);
    // Removal comes before adding, and the count is checked after both. Moving from A to B with
    // both parameters goes [A], [], [B] and passes; addParents=B alone gives [A, B] and is
    // refused.
    for (const std::string& id : idList(service.drive, req, "removeParents"))
        parents.erase(std::remove(parents.begin(), parents.end(), id), parents.end());
    // An id already in the list is skipped, so adding the present parent again changes nothing.
    for (const std::string& id : idList(service.drive, req, "addParents"))
        if (std::find(parents.begin(), parents.end(), id) == parents.end()) parents.push_back(id);
    if (parents.size() > 1) {
        replyCannotAddParent(res);
        return std::nullopt;
    }
    std::string parent = parents.empty() ? "" : parents.front();
    // change.parent is set only when the parent really differs. An empty string there means that
    // no parent is left, and it skips parentAccepted because there is no folder to check.
    if (parent != file.parent) {
        if (!parent.empty() && !parentAccepted(service, req, file.id, parent, res))
            return std::nullopt;
        change.parent = parent;
    }
    return change;
}

} // namespace emu
