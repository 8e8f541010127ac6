#include "backend/listing_page.h"

#include "backend/mode_property.h"
#include "backend/server_numbers.h"

#include <cstdio>
#include <cstring>

namespace {
using Type = JsonValue::Type;

// The string member key into out: absent leaves out as it is (its default);
// true unless the member is there with another type.
bool stringOrKeep(const JsonValue& object, const char* key, std::string& out) {
    const JsonValue* v = object.member(key);
    if (v == nullptr) return true;
    // A JSON null or a BadText string is present with another type, so it is refused and not
    // treated as absent.
    if (!v->is(Type::String)) return false;
    out = v->text;
    return true;
}

bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A text from the drive as the log shows it: quoted, control bytes as \xNN,
// at most 40 bytes of it.
std::string shownValue(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < 40; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (text.size() > 40 ? "...\"" : "\"");
}

const char* typeName(const JsonValue* v);

// A size: a string or a number of decimal digits only, at most kLargestFileSize.
// "" when it is one, else what is wrong with it.
std::string readSize(const JsonValue& v, int64_t& out) {
    if (!v.is(Type::String) && !v.is(Type::Number))
        return std::string("its fileSize is ") + typeName(&v) + ", not a number";
    std::optional<uint64_t> value = decimalValue(v.text);
    if (!value)
        return "its fileSize " + shownValue(v.text) +
               (!v.text.empty() && v.text[0] == '-' ? " is negative" : " is no whole number");
    if (*value > static_cast<uint64_t>(kLargestFileSize))
        return "its fileSize " + shownValue(v.text) + " is beyond " +
               std::to_string(kLargestFileSize) + " bytes";
    out = static_cast<int64_t>(*value);
    return "";
}

// v must not be null; callers test the member for presence first.
const char* typeName(const JsonValue* v) {
    switch (v->type) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return "a boolean";
    case Type::Number:
        return "a number";
    case Type::String:
        return "a string";
    case Type::BadText:
        return "a string that is no Unicode text";
    case Type::Array:
        return "a list";
    case Type::Object:
        return "an object";
    }
    return "?";
}

// The last non-empty part of a link split at '/'.
std::string lastPathPart(const std::string& link) {
    std::string last;
    size_t start = 0;
    // start may equal the size when the link ends in a slash; the part is then empty and last
    // keeps its value. "a/b/" yields "a", "b" and "", so the result is "b".
    while (start <= link.size()) {
        size_t slash = link.find('/', start);
        std::string part = link.substr(start, slash == std::string::npos ? slash : slash - start);
        if (!part.empty()) last = part;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return last;
}

bool readParent(const JsonValue& resource, DriveItem& item) {
    const JsonValue* parents = resource.member("parents");
    if (parents == nullptr) return true;
    if (!parents->is(Type::Array)) return false;
    // An empty list is treated like a missing one: the item is neither in the root nor given a
    // parent id.
    if (parents->elements.empty()) return true;
    // Only the first parent counts; later ones are not even checked for their type.
    const JsonValue& first = parents->elements[0];
    if (!first.is(Type::Object)) return false;
    const JsonValue* isRoot = first.member("isRoot");
    if (isRoot != nullptr && !isRoot->is(Type::Bool)) return false;
    std::string link;
    if (!stringOrKeep(first, "id", item.parentId) || !stringOrKeep(first, "parentLink", link))
        return false;
    item.inRoot = isRoot != nullptr && isRoot->boolean;
    // A parent marked as root overrides whatever id it carries, so inRoot and a non-empty parentId
    // never occur together. Otherwise the id wins, and the link is used only without one:
    // "files/7/parents/abc" gives "abc".
    if (item.inRoot)
        item.parentId.clear();
    else if (item.parentId.empty())
        item.parentId = lastPathPart(link);
    return true;
}

bool readExportLinks(const JsonValue& resource, DriveItem& item) {
    const JsonValue* links = resource.member("exportLinks");
    if (links == nullptr) return true;
    if (!links->is(Type::Object)) return false;
    // The name before each link is dropped; only the links are kept, in text order. One that is
    // not a string refuses the whole resource.
    for (const auto& [type, link] : links->members) {
        if (!link.is(Type::String)) return false;
        item.exportLinks.push_back(link.text);
    }
    return true;
}

// The properties: a list of objects; the private cirrusvol.mode among them
// gives the execute bit.
bool readProperties(const JsonValue& resource, DriveItem& item) {
    const JsonValue* properties = resource.member("properties");
    if (properties == nullptr) return true;
    if (!properties->is(Type::Array)) return false;
    for (const JsonValue& property : properties->elements) {
        if (!property.is(Type::Object)) return false;
        // Declared inside the loop so that nothing carries over from the property before. A
        // property that names no visibility counts as private.
        std::string key, value, visibility = "PRIVATE";
        if (!stringOrKeep(property, "key", key) || !stringOrKeep(property, "value", value) ||
            !stringOrKeep(property, "visibility", visibility))
            return false;
        if (key == kModePropertyKey && visibility == "PRIVATE")
            item.executable = executableFromMode(value).value_or(false);
    }
    return true;
}

// The capabilities the volume acts on (canEdit, canRename, canTrash,
// canAddChildren), or editable where capabilities are absent; a right not
// named stays allowed.
bool readRights(const JsonValue& resource, DriveItem& item) {
    static constexpr struct {
        const char* name;
        uint8_t bit;
    } kCapabilities[] = {{"canEdit", kMayEdit},
                         {"canRename", kMayRename},
                         {"canTrash", kMayTrash},
                         {"canAddChildren", kMayAddChildren}};
    item.rights = kAllRights;
    const JsonValue* capabilities = resource.member("capabilities");
    if (capabilities == nullptr) {
        const JsonValue* editable = resource.member("editable");
        if (editable == nullptr) return true;
        if (!editable->is(Type::Bool)) return false;
        if (!editable->boolean) item.rights &= ~(kMayEdit | kMayRename | kMayAddChildren);
        return true;
    }
    if (!capabilities->is(Type::Object)) return false;
    for (const auto& c : kCapabilities) {
        const JsonValue* v = capabilities->member(c.name);
        if (v == nullptr) continue;
        if (!v->is(Type::Bool)) return false;
        if (!v->boolean) item.rights &= static_cast<uint8_t>(~c.bit);
    }
    return true;
}

bool readTrashed(const JsonValue& resource, DriveItem& item) {
    const JsonValue* labels = resource.member("labels");
    if (labels == nullptr) return true;
    if (!labels->is(Type::Object)) return false;
    const JsonValue* trashed = labels->member("trashed");
    if (trashed == nullptr) return true;
    if (!trashed->is(Type::Bool)) return false;
    item.trashed = trashed->boolean;
    return true;
}
} // namespace

bool readDriveItem(const JsonValue& resource, DriveItem& item, std::string& why) {
    item = DriveItem();
    auto refuse = [&why](std::string text) {
        why = std::move(text);
        return false;
    };
    if (!resource.is(Type::Object)) return refuse("an entry that is not an object");
    const JsonValue* id = resource.member("id");
    if (id == nullptr || !id->is(Type::String) || id->text.empty() || id->text.size() > 256)
        return refuse("an entry without a usable id");
    for (char c : id->text)
        if (!isIdCharacter(c)) return refuse("an entry whose id holds unexpected characters");
    item.id = id->text;
    // The entry as the log names it: its id, and its title when it has one.
    const JsonValue* title = resource.member("title");
    std::string named = "entry " + item.id +
                        (title != nullptr && title->is(Type::String) && !title->text.empty()
                             ? " (" + shownValue(title->text) + ")"
                             : "") +
                        ": ";
    std::string kind = "drive#file";
    if (!stringOrKeep(resource, "kind", kind) || kind != "drive#file")
        return refuse(named + "not a file resource");
    // Each member the volume reads must have its type; the first that has not
    // is named.
    for (const char* key : {"title", "mimeType", "iconLink", "modifiedDate", "createdDate",
                            "downloadUrl", "md5Checksum", "driveId", "sharedWithMeDate", "etag"}) {
        const JsonValue* v = resource.member(key);
        if (v != nullptr && !v->is(Type::String))
            return refuse(named + "member " + key + " is " + typeName(v) + ", not a string");
    }
    // An empty title is a title (the volume shows it under a name of its own);
    // a zero byte would cut it short in every name made from it.
    if (title == nullptr) return refuse(named + "it has no title");
    item.title = title->text;
    if (std::memchr(item.title.data(), 0, item.title.size()) != nullptr)
        return refuse(named + "its title holds a zero byte");
    if (!stringOrKeep(resource, "mimeType", item.mimeType) || item.mimeType.empty())
        return refuse(named + "it has no MIME type");
    const JsonValue* size = resource.member("fileSize");
    std::string badSize = size != nullptr ? readSize(*size, item.fileSize) : "";
    if (!badSize.empty()) return refuse(named + badSize);
    stringOrKeep(resource, "iconLink", item.iconLink);
    stringOrKeep(resource, "modifiedDate", item.modifiedDate);
    stringOrKeep(resource, "createdDate", item.createdDate);
    stringOrKeep(resource, "downloadUrl", item.downloadUrl);
    stringOrKeep(resource, "md5Checksum", item.md5Checksum);
    stringOrKeep(resource, "etag", item.etag);
    stringOrKeep(resource, "driveId", item.driveId);
    item.sharedWithMe = resource.member("sharedWithMeDate") != nullptr;
    if (!readRights(resource, item))
        return refuse(named + "member capabilities or editable of the wrong type");
    if (!readParent(resource, item)) return refuse(named + "member parents of the wrong type");
    if (!readExportLinks(resource, item))
        return refuse(named + "member exportLinks of the wrong type");
    if (!readTrashed(resource, item)) return refuse(named + "member labels of the wrong type");
    if (!readProperties(resource, item))
        return refuse(named + "member properties of the wrong type");
    return true;
}

namespace {
// Reads one entry of a page into item; false with why when it is left out.
using EntryReader = bool (*)(const JsonValue& entry, DriveItem& item, std::string& why);

// The page token and the entries of a reply whose kind is checked, each entry
// through read: those read go to page.items, those refused to page.skipped as
// "<noun> N of the page: why", or why alone where it names the entry itself.
bool readPageEntries(const JsonValue& reply, const char* noun, EntryReader read, ListingPage& page,
                     std::string& error) {
    if (!stringOrKeep(reply, "nextPageToken", page.nextPageToken)) {
        error = "a page token that is not a string";
        return false;
    }
    const std::vector<JsonValue>* items;
    if (!optionalList(reply, "items", items, error)) return false;
    size_t position = 0;
    for (const JsonValue& entry : *items) {
        DriveItem item;
        std::string why;
        position++;
        if (read(entry, item, why))
            page.items.push_back(std::move(item));
        else if (why.rfind("entry ", 0) == 0)
            page.skipped.push_back(std::move(why));
        else
            page.skipped.push_back(std::string(noun) + " " + std::to_string(position) +
                                   " of the page: " + why);
    }
    return true;
}

// One shared drive as its root folder (see readDriveListPage).
bool readDriveEntry(const JsonValue& drive, DriveItem& item, std::string& why) {
    const JsonValue* id = drive.is(Type::Object) ? drive.member("id") : nullptr;
    const JsonValue* name = drive.is(Type::Object) ? drive.member("name") : nullptr;
    bool idUsable =
        id != nullptr && id->is(Type::String) && !id->text.empty() && id->text.size() <= 256;
    for (char c : idUsable ? id->text : std::string()) idUsable = idUsable && isIdCharacter(c);
    if (!idUsable || name == nullptr || !name->is(Type::String) || name->text.empty() ||
        std::memchr(name->text.data(), 0, name->text.size()) != nullptr) {
        why = "no usable id or name";
        return false;
    }
    item.id = item.driveId = id->text;
    item.title = name->text;
    item.mimeType = "application/vnd.google-apps.folder";
    if (!stringOrKeep(drive, "createdDate", item.createdDate)) item.createdDate.clear();
    item.modifiedDate = item.createdDate;
    item.rights = kMayEdit | kMayAddChildren;
    const JsonValue* capabilities = drive.member("capabilities");
    const JsonValue* add =
        capabilities != nullptr ? capabilities->member("canAddChildren") : nullptr;
    if (add != nullptr && add->is(Type::Bool) && !add->boolean) item.rights = kMayEdit;
    return true;
}
} // namespace

bool readListingPage(std::string_view text, ListingPage& page, std::string& error) {
    page = ListingPage();
    JsonValue reply;
    if (!readJson(text, reply, error)) return false;
    // A page without a kind is taken when it holds items and no error; any
    // other kind is not a file list.
    const JsonValue* kind = reply.member("kind");
    bool listLike = kind == nullptr
                        ? reply.member("items") != nullptr && reply.member("error") == nullptr
                        : hasKind(reply, "drive#fileList");
    if (!reply.is(Type::Object) || !listLike) {
        error = "not a file list";
        return false;
    }
    return readPageEntries(reply, "item", readDriveItem, page, error);
}

bool readDriveListPage(std::string_view text, ListingPage& page, std::string& error) {
    page = ListingPage();
    JsonValue reply;
    if (!readJson(text, reply, error)) return false;
    if (!reply.is(Type::Object) || !hasKind(reply, "drive#driveList")) {
        error = "not a drive list";
        return false;
    }
    return readPageEntries(reply, "drive", readDriveEntry, page, error);
}
