/*
 * Turns reply texts into a start token or a page of changes, with two grades of strictness.
 * Trouble in the envelope fails the whole call, while trouble in one item costs only that item and
 * leaves a text in `skipped`. readChangePage() checks the envelope, then hands each item to
 * readChange(), whose result says whether the item is kept. A change begins as gone and turns
 * present only when its file resource was read and carries the same id.
 */
#include "backend/change_feed.h"

namespace {
using Type = JsonValue::Type;

// One item of the list into change. False, with the reason in skipped, for an
// item that names no file: it tells the volume nothing.
bool readChange(const JsonValue& item, DriveChange& change, ChangePage& page) {
    if (!item.is(Type::Object) || !hasKind(item, "drive#change") ||
        !optionalString(item, "fileId", change.fileId) || change.fileId.empty()) {
        page.skipped.push_back("an item that is not the change of a file");
        return false;
    }
    const JsonValue* deleted = item.member("deleted");
    const JsonValue* file = item.member("file");
    // `present` is still false here, so returning true reports the file as gone by its id alone.
    if ((deleted != nullptr && deleted->is(Type::Bool) && deleted->boolean) || file == nullptr)
        return true;
    std::string why;
    if (!readDriveItem(*file, change.file, why) || change.file.id != change.fileId) {
        // An empty `why` means the resource itself was readable and only its id differed, so the
        // text is made here.
        page.skipped.push_back(why.empty() ? "entry " + change.fileId +
                                                 ": its change holds the resource of another entry"
                                           : why);
        // Drops whatever was read into the file, so that a gone change carries no usable-looking
        // resource.
        change.file = DriveItem();
        return true;
    }
    change.present = true;
    return true;
}
} // namespace

bool readStartPageToken(std::string_view text, std::string& token, std::string& error) {
    token.clear();
    JsonValue reply;
    if (!readJson(text, reply, error)) return false;
    if (!hasKind(reply, "drive#startPageToken") ||
        !optionalString(reply, "startPageToken", token) || token.empty()) {
        // A failed call hands back an empty token, whichever test failed.
        token.clear();
        error = "not a start page token";
        return false;
    }
    return true;
}

bool readChangePage(std::string_view text, ChangePage& page, std::string& error) {
    page = ChangePage();
    JsonValue reply;
    if (!readJson(text, reply, error)) return false;
    if (!hasKind(reply, "drive#changeList")) {
        error = "not a change list";
        return false;
    }
    // Comparing the two empty() results refuses both bad cases: true == true when neither token is
    // set, false == false when both are.
    if (!optionalString(reply, "nextPageToken", page.nextPageToken) ||
        !optionalString(reply, "newStartPageToken", page.newStartPageToken) ||
        page.nextPageToken.empty() == page.newStartPageToken.empty()) {
        error = "not exactly one of nextPageToken and newStartPageToken";
        return false;
    }
    const std::vector<JsonValue>* items;
    if (!optionalList(reply, "items", items, error)) return false;
    for (const JsonValue& item : *items) {
        DriveChange change;
        if (readChange(item, change, page)) page.changes.push_back(std::move(change));
    }
    return true;
}
