/*
 * Renders what the emulator sends: the JSON of files, their parents and children, error bodies,
 * token replies and exported content. fileResource is the centre: it builds a file's members from
 * the stored state, with the help of fileEtag, exportFormats, exportLink and parentReference, and
 * lays the file's overrides on top last. exportFormats pairs each short format name with its MIME
 * type; exportLink and exportContent take the short name. Nothing here changes a file or keeps
 * state between calls.
 */
#include "render.h"

namespace emu {

// Pairs of short format name and MIME type. A type that cannot be exported gives an empty list,
// not an error.
std::vector<std::pair<std::string, std::string>> exportFormats(const std::string& mimeType) {
    if (mimeType == kDocumentMime)
        return {{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                {"odt", "application/vnd.oasis.opendocument.text"},
                {"pdf", "application/pdf"},
                {"txt", "text/plain"},
                {"html", "text/html"},
                {"rtf", "application/rtf"}};
    if (mimeType == kSpreadsheetMime)
        return {{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
                {"csv", "text/csv"},
                {"pdf", "application/pdf"}};
    if (mimeType == kPresentationMime)
        return {
            {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
            {"odp", "application/vnd.oasis.opendocument.presentation"},
            {"pdf", "application/pdf"},
            {"txt", "text/plain"}};
    if (mimeType == kDrawingMime)
        return {{"svg", "image/svg+xml"},
                {"png", "image/png"},
                {"pdf", "application/pdf"},
                {"jpeg", "image/jpeg"}};
    if (mimeType == kFormMime) return {{"zip", "application/zip"}};
    return {};
}

std::vector<std::pair<std::string, std::string>> exportFormats(const DriveFile& file) {
    auto all = exportFormats(file.mimeType);
    // An empty list on the file means no restriction. Otherwise the file's list sets both choice
    // and order, and formats its type does not offer are dropped: a form that lists pdf and zip
    // gets zip alone.
    if (file.exportFormats.empty()) return all;
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const std::string& format : file.exportFormats)
        for (const auto& entry : all)
            if (entry.first == format) chosen.push_back(entry);
    return chosen;
}

// Wraps the file's text in just enough of each format to be recognised by its first bytes. The
// office, zip and image results are not real documents, so a client that parses them will fail.
std::string exportContent(const DriveFile& file, const std::string& format) {
    const std::string& text = file.content();
    if (format == "txt" || format == "csv") return text;
    if (format == "html")
        return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + file.title +
               "</title></head><body><pre>" + text + "</pre></body></html>\n";
    if (format == "rtf") return "{\\rtf1\\ansi\n" + text + "}\n";
    if (format == "pdf") return "%PDF-1.4\n% " + file.title + "\n" + text + "%%EOF\n";
    // These formats are all ZIP archives and share one signature; the format name after it makes
    // the docx and the odt of one file differ.
    if (format == "docx" || format == "xlsx" || format == "pptx" || format == "odt" ||
        format == "ods" || format == "odp" || format == "zip")
        return std::string("PK\x03\x04", 4) + format + "\n" + file.title + "\n" + text;
    if (format == "svg")
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
               "xmlns=\"http://www.w3.org/2000/svg\"><title>" +
               file.title + "</title><text>" + text + "</text></svg>\n";
    if (format == "png") return std::string("\x89PNG\r\n\x1a\n", 8) + file.title + "\n" + text;
    if (format == "jpeg") return std::string("\xFF\xD8\xFF\xE0", 4) + file.title + "\n" + text;
    // An unknown format gives the plain text, not an error.
    return text;
}

// Spreadsheets name the file with key=, the others with id=. Any type not tested here, documents
// included, gets the documents path.
std::string exportLink(const DriveFile& file, const std::string& format, const std::string& base) {
    std::string tail = "&exportFormat=" + format;
    if (file.mimeType == kSpreadsheetMime)
        return base + "/feeds/download/spreadsheets/Export?key=" + file.id + tail;
    if (file.mimeType == kPresentationMime)
        return base + "/feeds/download/presentations/Export?id=" + file.id + tail;
    if (file.mimeType == kDrawingMime)
        return base + "/feeds/download/drawings/Export?id=" + file.id + tail;
    if (file.mimeType == kFormMime)
        return base + "/feeds/download/forms/Export?id=" + file.id + tail;
    return base + "/feeds/download/documents/export/Export?id=" + file.id + tail;
}

namespace {
std::string extension(const std::string& title) {
    size_t dot = title.rfind('.');
    // ".profile" and "notes" have no extension; "a.tar.gz" gives "gz".
    return dot == std::string::npos || dot == 0 ? "" : title.substr(dot + 1);
}
} // namespace

// The child's id comes first and the parent's second, while childReference takes the folder first.
// Both are strings, so the compiler will not notice a swap.
ojson parentReference(const std::string& id, const std::string& parent, const std::string& rootId,
                      const Links& l) {
    return {{"kind", "drive#parentReference"},
            {"id", parent},
            {"selfLink", l.base + "/drive/v2/files/" + id + "/parents/" + parent},
            {"parentLink", l.base + "/drive/v2/files/" + parent},
            {"isRoot", parent == rootId}};
}

ojson childReference(const std::string& folder, const std::string& id, const Links& l) {
    return {{"kind", "drive#childReference"},
            {"id", id},
            {"selfLink", l.base + "/drive/v2/files/" + folder + "/children/" + id},
            {"childLink", l.base + "/drive/v2/files/" + id}};
}

std::string fileEtag(const DriveFile& f) {
    // Depends on the id and version alone: a change that does not raise f.version keeps the old
    // etag, and clients that compare etags will not see it.
    return "\"" + md5Hex(f.id + "/" + std::to_string(f.version)).substr(0, 27) + "\"";
}

namespace {
// The account has a fixed permissionId; another user's is cut from the hash of the address, so the
// same address has the same id on every file.
ojson person(const std::string& name, const std::string& email, bool me, const Links& l) {
    return {{"kind", "drive#user"},
            {"displayName", name},
            {"picture", {{"url", l.base + "/photo/default.jpg"}}},
            {"isAuthenticatedUser", me},
            {"permissionId", me ? "00000000000000000001" : md5Hex(email).substr(0, 20)},
            {"emailAddress", email}};
}

// Another user's display name: the part of the address before '@'.
std::string nameOf(const std::string& email) {
    // An address without '@' is returned whole, since find() then gives npos.
    return email.substr(0, email.find('@'));
}

// What the account may do with f.
ojson capabilities(const DriveFile& f) {
    // trashable() decides more than the trash: deleting and sharing follow it too. Editing rights
    // alone do not allow them.
    bool edit = f.editable(), folder = f.isFolder(), mine = f.trashable();
    return {{"canAddChildren", folder && edit},
            {"canChangeRestrictedDownload", mine},
            {"canComment", true},
            {"canCopy", !folder},
            {"canDelete", mine},
            {"canDownload", true},
            {"canEdit", edit},
            {"canListChildren", folder},
            {"canMoveItemWithinDrive", edit},
            {"canReadRevisions", edit},
            {"canRemoveChildren", folder && edit},
            {"canRename", edit},
            {"canShare", mine},
            {"canTrash", mine},
            {"canUntrash", mine}};
}
} // namespace

ojson fileResource(const DriveFile& f, const std::string& rootId, const Links& l,
                   const std::string& owner, const std::string& ownerEmail) {
    const std::string self = l.base + "/drive/v2/files/" + f.id;
    // True for files with bytes of their own. The download links, checksum, size and head revision
    // below are given only for these.
    const bool stored = !f.isFolder() && !f.isNative();
    ojson j;
    j["kind"] = "drive#file";
    j["id"] = f.id;
    j["etag"] = fileEtag(f);
    j["selfLink"] = self;
    if (stored) j["webContentLink"] = l.base + "/uc?id=" + f.id + "&export=download";
    j["alternateLink"] = l.base + (f.isFolder() ? "/drive/folders/" + f.id
                                                : "/file/d/" + f.id + "/view?usp=drivesdk");
    j["embedLink"] = l.base + "/file/d/" + f.id + "/preview?usp=drivesdk";
    j["iconLink"] = l.base + "/icons/16/type/" + f.mimeType;
    j["thumbnailLink"] = l.base + "/thumbnail?id=" + f.id + "&sz=s220";
    j["title"] = f.title;
    j["mimeType"] = f.mimeType;
    if (!f.description.empty()) j["description"] = f.description;
    j["labels"] = {{"starred", f.starred},
                   {"hidden", false},
                   {"trashed", f.trashed},
                   {"restricted", false},
                   {"viewed", true}};
    j["createdDate"] = f.createdDate;
    j["modifiedDate"] = f.modifiedDate;
    j["modifiedByMeDate"] = f.modifiedDate;
    j["lastViewedByMeDate"] = f.modifiedDate;
    j["markedViewedByMeDate"] = "1970-01-01T00:00:00.000Z";
    // 64-bit numbers are sent as strings, as the Drive API does, because JSON readers that use
    // doubles would lose digits. The sizes below follow the same rule.
    j["version"] = std::to_string(f.version);
    j["parents"] = ojson::array();
    // An entry without a parent keeps an empty array; the member is not left out.
    if (!f.parent.empty()) j["parents"].push_back(parentReference(f.id, f.parent, rootId, l));
    // A file has exportLinks or a downloadUrl, never both. The links are keyed by MIME type, not
    // by the short format name.
    if (f.isNative()) {
        ojson links = ojson::object();
        for (const auto& [format, mime] : exportFormats(f))
            links[mime] = exportLink(f, format, l.base);
        j["exportLinks"] = links;
    } else if (stored) {
        j["downloadUrl"] = l.base + "/docs/securesc/" + f.id + "?e=download&gd=true";
    }
    // The order of the tests matters: an entry in a shared drive is "organizer" whatever its
    // owner, then an empty owner means the account's own file, and only another user's file shows
    // the role granted on it.
    std::string role = !f.driveId.empty() ? "organizer" : f.owner.empty() ? "owner" : f.role;
    j["userPermission"] = {{"kind", "drive#permission"},
                           {"etag", "\"" + md5Hex("perm" + f.id).substr(0, 27) + "\""},
                           {"id", "me"},
                           {"selfLink", self + "/permissions/me"},
                           {"role", role},
                           {"type", "user"}};
    if (stored) {
        j["originalFilename"] = f.title;
        j["fileExtension"] = extension(f.title);
        j["md5Checksum"] = f.md5;
        j["fileSize"] = std::to_string(f.content().size());
    }
    // Present on every entry, "0" for folders and native files, while fileSize is left out for
    // those.
    j["quotaBytesUsed"] = stored ? std::to_string(f.content().size()) : "0";
    ojson me = person(owner, ownerEmail, true, l);
    // An empty owner stands for the account itself, so theirs is then the same person as me.
    ojson theirs = f.owner.empty() ? me : person(nameOf(f.owner), f.owner, false, l);
    // A shared drive owns its entries: they have no owners.
    if (f.driveId.empty()) {
        j["ownerNames"] = ojson::array({theirs["displayName"]});
        j["owners"] = ojson::array({theirs});
    }
    if (!f.owner.empty()) {
        // Another user's file always has a sharingUser, but the date only when sharedDirectly is
        // set. The creation date serves as the date of sharing.
        if (f.sharedDirectly) j["sharedWithMeDate"] = f.createdDate;
        j["sharingUser"] = theirs;
    }
    // The owner is shown as the last to modify the file; no separate editor is recorded here.
    j["lastModifyingUserName"] = theirs["displayName"];
    j["lastModifyingUser"] = theirs;
    j["editable"] = f.editable();
    j["copyable"] = true;
    j["writersCanShare"] = true;
    j["shared"] = !f.owner.empty();

    j["explicitlyTrashed"] = f.explicitlyTrashed;
    j["appDataContents"] = false;
    if (stored)
        j["headRevisionId"] = "0B" + md5Hex(f.id + "/" + std::to_string(f.revisions)).substr(0, 40);
    if (!f.properties.empty()) {
        ojson properties = ojson::array();
        for (const FileProperty& p : f.properties)
            properties.push_back(
                {{"kind", "drive#property"},
                 {"etag", "\"" + md5Hex(f.id + p.key + p.value).substr(0, 27) + "\""},
                 {"selfLink", self + "/properties/" + p.key + "?visibility=" + p.visibility},
                 {"key", p.key},
                 {"value", p.value},
                 {"visibility", p.visibility}});
        j["properties"] = properties;
    }
    j["spaces"] = ojson::array({"drive"});
    if (!f.driveId.empty()) {
        j["teamDriveId"] = f.driveId;
        j["driveId"] = f.driveId;
    }
    j["capabilities"] = capabilities(f);
    // Staged members replace what is rendered (null: left out); staged labels
    // go with the file's own.
    if (f.overrides.is_object())
        for (const auto& [key, value] : f.overrides.items()) {
            // With overrides {"title": null, "labels": {"starred": true}} the title is left out
            // and only that one label changes. A null inside labels removes that label. Any other
            // object replaces the rendered member whole, without merging. This must stay after all
            // the assignments above, or they would undo it.
            if (value.is_null())
                j.erase(key);
            else if (key == "labels" && value.is_object())
                j["labels"].merge_patch(value);
            else
                j[key] = value;
        }
    return j;
}

std::string dump1(const ojson& value) {
    // Indents by one space and keeps non-ASCII text as it is. With replace, invalid UTF-8 in a
    // title becomes U+FFFD; by default dump() would throw.
    return value.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string errorEnvelope(int code, const std::string& reason, const std::string& message,
                          const std::string& locationType, const std::string& location,
                          const std::string& domain) {
    ojson error = {{"domain", domain}, {"reason", reason}, {"message", message}};
    // A location is sent only along with its type: without locationType, location is ignored.
    if (!locationType.empty()) {
        error["locationType"] = locationType;
        error["location"] = location;
    }
    ojson envelope = {
        {"error", {{"errors", ojson::array({error})}, {"code", code}, {"message", message}}}};
    return dump1(envelope);
}

// Values are inserted as they are, so the caller passes finished JSON: 3600 for a number, but a
// string with its quotes and escapes already in place. {"expires_in", "3600"} gives the line
// "expires_in" : 3600, with a space before the colon that dump1 would not write.
std::string tokenLayout(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i)
        out += "  \"" + members[i].first + "\" : " + members[i].second +
               (i + 1 < members.size() ? ",\n" : "\n");
    return out + "}";
}

} // namespace emu
