// Files and listing: files.list, children and parents with
// their paging, and the metadata methods of single files (get, insert, patch,
// update, copy, touch, trash, untrash, delete) and of the trash.
#include "drive_scope.h"
#include "file_requests.h"
#include "files_query.h"
#include "list_order.h"
#include "parameters.h"
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "tokens.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace emu {

namespace {
// maxResults: 100 when absent, a page of at most 1000 when more; nothing
// (answered 400) when it is no number from 1 up.
std::optional<int> pageSize(const httplib::Request& req, httplib::Response& res) {
    // The accepted range runs up to INT_MAX so that large values reach the cap below instead of
    // being refused: 5000 becomes 1000, while 0 gets 400.
    auto maxResults = integerParameter(req, res, "maxResults", 100, 1, INT_MAX);
    if (!maxResults) return std::nullopt;
    return std::min(*maxResults, 1000);
}

// The offset a page token continues from; nothing when the token is unknown or
// was made for another listing.
std::optional<size_t> pageOffset(Service& service, const std::string& token,
                                 const std::string& listing) {
    // The offset is copied out under the lock, so the caller holds no reference into the map once
    // this returns.
    std::lock_guard<std::mutex> guard(service.lock);
    auto it = service.pageTokens.find(token);
    if (it == service.pageTokens.end() || it->second.first != listing) return std::nullopt;
    return it->second.second;
}

// Registers a new token for the entries from offset on; pageOffset finds it again only under
// exactly the same listing key. Callers must not hold service.lock, since it is taken here and
// cannot be locked twice by one thread.
std::string newPageTokenFor(Service& service, const std::string& listing, size_t offset) {
    std::lock_guard<std::mutex> guard(service.lock);
    std::string token = newPageToken(service.rng, offset);
    service.pageTokens[token] = {listing, offset};
    return token;
}

// A listing's parameters (q, orderBy, maxResults, pageToken) and one page of it.
struct Listing {
    FilesQuery query;
    FileOrder order;
    int maxResults = 100;
    // Counts matching entries, not pages: it is the number of matches that come before this page.
    size_t offset = 0;
    // Set by readListing before the token is looked up, and used again by fetchPage for the next
    // token and by listReply for the etag.
    std::string key; // what a page token of this listing is good for
    std::string selfLink;
    std::vector<DriveFile> items;
    std::string nextPageToken; // "" on the last page
};

// Reads the parameters of a listing of path (the list's own address), with
// match for what it lists besides q; nothing (answered 400) when one is refused.
std::optional<Listing> readListing(Service& service, const httplib::Request& req,
                                   httplib::Response& res, const std::string& path,
                                   const std::string& scopeKey = "") {
    // An absent parameter reads as an empty string, so a request without q or orderBy goes through
    // the same parsers as one that has them.
    std::string q = req.get_param_value("q"), orderBy = req.get_param_value("orderBy");
    auto query = FilesQuery::parse(q);
    if (!query) {
        replyApiError(res, 400, "invalid", "Invalid Value", "parameter", "q");
        return std::nullopt;
    }
    auto order = parseOrderBy(orderBy);
    if (!order) {
        replyApiError(res, 400, "invalid", "Invalid Value", "parameter", "orderBy");
        return std::nullopt;
    }
    auto maxResults = pageSize(req, res);
    if (!maxResults) return std::nullopt;
    Listing listing;
    listing.query = *query;
    listing.order = *order;
    listing.maxResults = *maxResults;
    // Everything that decides which entries are listed, and in what order, belongs in this key;
    // otherwise an offset could be applied to a different sequence. maxResults is left out on
    // purpose of paging: after a page of 100, the next request may ask for 50 and continues at
    // offset 100.
    listing.key = path + "\n" + q + "\n" + orderBy + "\n" + scopeKey;
    if (req.has_param("pageToken")) {
        auto from = pageOffset(service, req.get_param_value("pageToken"), listing.key);
        if (!from) {
            replyApiError(res, 400, "invalid", "Invalid Value", "parameter", "pageToken");
            return std::nullopt;
        }
        listing.offset = *from;
    }
    // Holds the capped maxResults, not the number the client sent. The link always has a query
    // part, which lets listReply append its page token with a plain "&".
    listing.selfLink =
        service.baseUrl() + path + "?maxResults=" + std::to_string(listing.maxResults) +
        (q.empty() ? "" : "&q=" + httplib::detail::encode_query_param(q)) +
        (orderBy.empty() ? "" : "&orderBy=" + httplib::detail::encode_query_param(orderBy));
    return listing;
}

// Fills listing's page with the entries that match its query and also, when
// given, within.
void fetchPage(Service& service, Listing& listing,
               const std::function<bool(const DriveFile&)>& within = {}) {
    // Runs the listing that readListing prepared: it sets items, and nextPageToken when more
    // entries follow. No lock is held here, as newPageTokenFor takes service.lock itself.
    const DriveState& st = service.drive;
    QueryContext context{st.rootId(), st.userEmail};
    auto match = [&](const DriveFile& f) {
        // The cheaper restriction of the method is tested first, and the query is evaluated only
        // for entries that pass it. An empty within lets every entry through to the query.
        return (!within || within(f)) && listing.query.matches(f, context);
    };
    size_t total = 0;
    listing.items = st.page(match, listing.offset, static_cast<size_t>(listing.maxResults), total,
                            listing.order);
    // The next page starts after the items actually returned. With a total of 250 and pages of
    // 100, offset 200 returns 50 items, end is 250 and no token is made; at offset 100, end is 200
    // and a token for 200 follows.
    size_t end = listing.offset + listing.items.size();
    if (end < total) listing.nextPageToken = newPageTokenFor(service, listing.key, end);
}

// The list reply around items: kind, etag, links and the next page's token.
ojson listReply(const char* kind, const Listing& listing, const ojson& items) {
    ojson j;
    j["kind"] = kind;
    // The etag is made from the listing key and the number of items on this page, cut to 27 of the
    // 32 hex digits of the MD5 and put in the quotes HTTP requires around an entity tag.
    j["etag"] = "\"" + md5Hex(listing.key + std::to_string(items.size())).substr(0, 27) + "\"";
    j["selfLink"] = listing.selfLink;
    // Token and link appear together or not at all; a client takes their absence as the end of the
    // listing.
    if (!listing.nextPageToken.empty()) {
        j["nextPageToken"] = listing.nextPageToken;
        j["nextLink"] = listing.selfLink +
                        "&pageToken=" + httplib::detail::encode_query_param(listing.nextPageToken);
    }
    j["items"] = items;
    return j;
}

// Reads the file from the store again, so the answer shows it after the change and not as the
// caller's earlier copy had it.
void replyResource(Service& service, httplib::Response& res, const std::string& id) {
    replyJson(res, 200, dump1(service.resource(*service.drive.get(id))));
}

// Declared ahead because changeFile uses it before its definition. The change is taken by value,
// so the precondition can be added without touching the caller's object.
void applyChange(Service& service, const httplib::Request& req, httplib::Response& res,
                 const std::string& id, MetadataChange change);

// patch and update: the metadata change the body and parameters ask for.
void changeFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    // Each helper in this sequence writes its own error reply when it fails, so a plain return is
    // enough and nothing may be written to res afterwards.
    if (!metadataOnly(service, req, res)) return;
    auto file = changeableFile(service, req, res);
    if (!file) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    auto change = readChange(service, req, *file, *body, res);
    // The permission check comes last because the action it needs is worked out from the change
    // itself. The false tells readModifiedDate that this is an existing file; insertFile passes
    // true.
    if (!change || !readModifiedDate(req, *body, false, change->modifiedDate, res) ||
        !permitted(*file, actionOf(*change), res))
        return;
    // modifiedDateBehavior=noChange leaves the date as it is; the date the
    // body may name is then not taken either.
    std::string behavior = req.get_param_value("modifiedDateBehavior");
    // An empty value counts as absent. "now" passes this check and needs no step of its own: the
    // change goes on just as it would without the parameter.
    if (!behavior.empty() && behavior != "noChange" && behavior != "now")
        return replyApiError(res, 400, "invalid", "Invalid value for: modifiedDateBehavior",
                             "parameter", "modifiedDateBehavior");
    if (behavior == "noChange") {
        change->keepDate = true;
        change->modifiedDate.reset();
    }
    applyChange(service, req, res, file->id, *change);
}

// Makes change of id under the request's If-Match and answers the file.
void applyChange(Service& service, const httplib::Request& req, httplib::Response& res,
                 const std::string& id, MetadataChange change) {
    // The If-Match condition travels with the change so that the store can test it when it applies
    // the change. A check made only when the file was first read would miss a change by another
    // request in between.
    change.precondition = ifMatchPrecondition(req);
    if (!service.drive.apply(id, change)) return replyNotChanged(service, res, id);
    replyResource(service, res, id);
}

// Serves both directions: trashing and untrashing need the same Trash permission and differ only
// in the flag. The change names nothing else, and it goes through applyChange so that If-Match
// holds here too.
void setTrashed(Service& service, const httplib::Request& req, httplib::Response& res,
                bool trashed) {
    auto file = changeableFile(service, req, res);
    if (!file || !permitted(*file, Action::Trash, res)) return;
    MetadataChange change;
    change.trashed = trashed;
    applyChange(service, req, res, file->id, change);
}
} // namespace

void listFiles(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto scope = readDriveScope(service, req, res, true);
    if (!scope) return;
    // The scope's key becomes part of the listing key, so a page token made for one scope is
    // refused when sent with another.
    auto listing = readListing(service, req, res, "/drive/v2/files", scope->key());
    if (!listing) return;
    // Entries marked as a drive's root are left out of the listing even when the scope covers
    // their drive.
    fetchPage(service, *listing,
              [&](const DriveFile& f) { return !f.driveRoot && scope->covers(f.driveId); });
    ojson items = ojson::array();
    for (const DriveFile& f : listing->items) items.push_back(service.resource(f));
    replyJson(res, 200, dump1(listReply("drive#fileList", *listing, items)));
}

void listChildren(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto folder = pathFile(service, req, res, true);
    if (!folder) return;
    // The address is built from the id of the folder found, not from the text of the request path.
    // Page tokens and selfLink therefore depend on the folder itself.
    auto listing = readListing(service, req, res, "/drive/v2/files/" + folder->id + "/children");
    if (!listing) return;
    // Only direct children match, since the test compares the entry's own parent field; entries
    // deeper down are left out.
    fetchPage(service, *listing, [&](const DriveFile& f) { return f.parent == folder->id; });
    ojson items = ojson::array();
    Links links{service.baseUrl()};
    for (const DriveFile& f : listing->items)
        items.push_back(childReference(folder->id, f.id, links));
    replyJson(res, 200, dump1(listReply("drive#childList", *listing, items)));
}

// A file holds a single parent id, so this list has one item or none and needs no paging.
void listParents(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = pathFile(service, req, res, true);
    if (!file) return;
    std::string self = service.baseUrl() + "/drive/v2/files/" + file->id + "/parents";
    ojson items = ojson::array();
    if (!file->parent.empty())
        items.push_back(
            parentReference(file->id, file->parent, service.drive.rootId(), {service.baseUrl()}));
    ojson j;
    j["kind"] = "drive#parentList";
    // The parent id is hashed along with the address, so the etag changes when the file is moved.
    j["etag"] = "\"" + md5Hex(self + file->parent).substr(0, 27) + "\"";
    j["selfLink"] = self;
    j["items"] = items;
    replyJson(res, 200, dump1(j));
}

void getChild(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto folder = pathFile(service, req, res, true);
    if (!folder) return;
    std::string childId = req.matches[2];
    // The id from the path goes through resolve before the lookup, while the error message below
    // repeats it as the client sent it.
    auto child = service.drive.get(service.drive.resolve(childId));
    // An entry that exists but lies in another folder gets the same 404 as one that does not
    // exist.
    if (!child || child->parent != folder->id)
        return replyApiError(res, 404, "notFound",
                             "Child: " + childId + " not found for parent: " + folder->id, "other",
                             "child");
    replyJson(res, 200, dump1(childReference(folder->id, child->id, {service.baseUrl()})));
}

void getParent(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = pathFile(service, req, res, true);
    if (!file) return;
    std::string parentId = service.drive.resolve(req.matches[2]);
    // The empty test keeps a file without a parent from matching should the requested id resolve
    // to an empty string.
    if (file->parent.empty() || file->parent != parentId)
        return replyApiError(res, 404, "notFound",
                             "Parent: " + std::string(req.matches[2]) +
                                 " not found for file: " + file->id,
                             "other", "parent");
    replyJson(res, 200,
              dump1(parentReference(file->id, file->parent, service.drive.rootId(),
                                    {service.baseUrl()})));
}

void getFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = pathFile(service, req, res);
    if (!file) return;
    // Only an absent alt defaults to json; one that is present but empty ends in the 400 below.
    std::string alt = req.has_param("alt") ? req.get_param_value("alt") : "json";
    // Media requests leave before the not-modified check, so that check applies to the metadata
    // reply only.
    if (alt == "media") return serveMedia(service, req, res, *file);
    if (alt != "json")
        return replyApiError(res, 400, "invalidParameter", "Invalid value for: alt", "parameter",
                             "alt");
    if (answeredNotModified(req, *file, res)) return;
    replyJson(res, 200, dump1(service.resource(*file)));
}

void insertFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    if (!metadataOnly(service, req, res)) return;
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    auto metadata = readNewMetadata(service, req, *body, "", res);
    // The true marks a new file for readModifiedDate, where changeFile passes false.
    if (!metadata || !readModifiedDate(req, *body, true, metadata->modifiedDate, res)) return;
    std::string id = addFile(service, *metadata, "");
    // An empty id from addFile means that the entry was not stored; the reply then names the id
    // that the metadata asked for.
    if (id.empty()) return replyIdRefused(service, res, metadata->id);
    replyResource(service, res, id);
}

// Shares changeFile with updateFile, so a change made there affects both methods.
void patchFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    changeFile(service, req, res);
}

void updateFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    changeFile(service, req, res);
}

void copyFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = pathFile(service, req, res);
    if (!file) return;
    if (file->isFolder())
        return replyApiError(res, 403, "cannotCopyFile", "This file cannot be copied by the user.");
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    // The source's parent is passed here, where insertFile passes an empty string for a new entry.
    auto metadata = readNewMetadata(service, req, *body, file->parent, res);
    if (!metadata) return;
    auto copied = service.drive.copy(file->id, *metadata);
    // A failed copy has two answers. If the request named an id, that id is reported as refused;
    // if it named none, the source is reported as not found, since it was read earlier and may
    // have gone in the meantime.
    if (!copied && !metadata->id.empty()) return replyIdRefused(service, res, metadata->id);
    if (!copied) return replyFileNotFound(res, file->id);
    replyResource(service, res, *copied);
}

void touchFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = changeableFile(service, req, res);
    if (!file || !permitted(*file, Action::Edit, res)) return;
    // The change is empty but is still applied: it neither sets keepDate nor names a date, unlike
    // a request with modifiedDateBehavior=noChange.
    applyChange(service, req, res, file->id, MetadataChange{});
}

void trashFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    setTrashed(service, req, res, true);
}

void untrashFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    setTrashed(service, req, res, false);
}

void deleteFile(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto file = changeableFile(service, req, res);
    if (!file || !permitted(*file, Action::Trash, res)) return;
    // The precondition is handed to remove directly, since no MetadataChange is involved that
    // could carry it. If the store refuses, replyNotChanged answers instead of the empty success
    // reply.
    if (!service.drive.remove(file->id, ifMatchPrecondition(req)))
        return replyNotChanged(service, res, file->id);
    replyNoContent(res);
}

void generateIds(Service& service, const httplib::Request& req, httplib::Response& res) {
    // The limit of 1000 is the bound of the accepted range here, with no capping step as in
    // pageSize.
    auto count = integerParameter(req, res, "maxResults", 10, 1, 1000);
    if (!count) return;
    // Only an absent space takes the default; an empty one is refused like any other value than
    // "drive".
    std::string space = req.has_param("space") ? req.get_param_value("space") : "drive";
    if (space != "drive")
        return replyApiError(res, 400, "invalid", "Invalid value for: space", "parameter", "space");
    ojson j;
    j["kind"] = "drive#generatedIds";
    j["space"] = space;
    j["ids"] = service.drive.generateIds(static_cast<size_t>(*count));
    replyJson(res, 200, dump1(j));
}

void emptyTrash(Service& service, const httplib::Request&, httplib::Response& res) {
    // No file is named, so there is no permission or If-Match step, and the reply is the same
    // whether or not the trash held anything.
    service.drive.emptyTrash();
    replyNoContent(res);
}

} // namespace emu
