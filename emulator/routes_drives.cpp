// Shared drives: drives.list and drives.get, and the admin paths that stage
// a shared drive and another user's entry shared with the account.
#include "parameters.h"
#include "render.h"
#include "replies.h"
#include "routes.h"
#include "tokens.h"

namespace emu {

namespace {
// A shared drive as the API answers it; the account is its organizer.
ojson driveResource(const SharedDrive& d) {
    // Each capability is reported as true whatever the drive, so adding a name to this list is all
    // a further capability needs.
    ojson capabilities = ojson::object();
    for (const char* name :
         {"canAddChildren", "canChangeCopyRequiresWriterPermissionRestriction",
          "canChangeDomainUsersOnlyRestriction", "canChangeDriveBackground",
          "canChangeDriveMembersOnlyRestriction", "canComment", "canCopy", "canDeleteChildren",
          "canDeleteDrive", "canDownload", "canEdit", "canListChildren", "canManageMembers",
          "canReadRevisions", "canRename", "canRenameDrive", "canShare", "canTrashChildren"})
        capabilities[name] = true;
    // Only id, name and createdDate vary between drives. The nested braces under restrictions
    // become an object because each inner pair starts with a string.
    return {{"kind", "drive#drive"},
            {"id", d.id},
            {"name", d.name},
            {"colorRgb", "#4986e7"},
            {"capabilities", capabilities},
            {"createdDate", d.createdDate},
            {"hidden", false},
            {"restrictions",
             {{"adminManagedRestrictions", false},
              {"copyRequiresWriterPermission", false},
              {"domainUsersOnly", false},
              {"driveMembersOnly", false}}}};
}

// The string member name of an admin body, or fallback; nothing (answered
// 400) when it is of another type, or empty and required.
std::optional<std::string> adminText(const nlohmann::json& body, const char* name,
                                     httplib::Response& res, const char* fallback = nullptr) {
    // The fallback stands in only for a member that is absent. One that is present but null or a
    // number still goes on to the check below and gets 400.
    if (!body.contains(name) && fallback != nullptr) return std::string(fallback);
    // The contains test has to come first, because reading a missing key of a const json object
    // with [] is undefined. An empty string is refused only without a fallback: "title": "" gives
    // 400, while "content": "" is accepted.
    if (!body.contains(name) || !body[name].is_string() ||
        (fallback == nullptr && body[name].get<std::string>().empty())) {
        replyApiError(res, 400, "invalid", std::string("The body needs a string ") + name + ".");
        return std::nullopt;
    }
    return body[name].get<std::string>();
}
} // namespace

// Pages are slices of the sharedDrives() list, and a page token stands for the offset where the
// next slice starts. With 25 drives and the default of 10, the pages cover 0 to 9, 10 to 19 and 20
// to 24, and the last carries no token.
void listDrives(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto count = integerParameter(req, res, "maxResults", 10, 1, 100);
    if (!count) return;
    std::vector<SharedDrive> drives = service.drive.sharedDrives();
    size_t offset = 0;
    if (req.has_param("pageToken")) {
        // The guard must end with this block: the mutex is taken again further down for the next
        // token, and a std::mutex locked twice by one thread would hang. The token's entry stays
        // in the map, so a client can ask for the same page again.
        std::lock_guard<std::mutex> guard(service.lock);
        auto it = service.pageTokens.find(req.get_param_value("pageToken"));
        // pageTokens is shared with the file listings, so the stored listing path is compared as
        // well. A token from files.list is refused here.
        if (it == service.pageTokens.end() || it->second.first != "/drive/v2/drives")
            return replyApiError(res, 400, "invalid", "Invalid Value", "parameter", "pageToken");
        offset = it->second.second;
    }
    ojson j;
    j["kind"] = "drive#driveList";
    ojson items = ojson::array();
    // If the list is now shorter than the offset, end falls below offset. The loop then does
    // nothing and no token is made, so the reply is an empty last page.
    size_t end = std::min(drives.size(), offset + static_cast<size_t>(*count));
    for (size_t i = offset; i < end; ++i) items.push_back(driveResource(drives[i]));
    if (end < drives.size()) {
        // The lock covers both the random generator and the map, which other requests use too.
        std::lock_guard<std::mutex> guard(service.lock);
        std::string token = newPageToken(service.rng, end);
        // This path must stay the same text as the one compared above, or the tokens made here
        // would be refused.
        service.pageTokens[token] = {"/drive/v2/drives", end};
        j["nextPageToken"] = token;
    }
    j["items"] = items;
    replyJson(res, 200, dump1(j));
}

void getDrive(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    auto drive = service.drive.sharedDrive(id);
    if (!drive)
        return replyApiError(res, 404, "notFound", "Shared drive not found: " + id, "parameter",
                             "driveId");
    replyJson(res, 200, dump1(driveResource(*drive)));
}

void adminAddDrive(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    // Without a fallback the name is required, so a missing or empty one is answered 400 by
    // adminText.
    auto name = adminText(*body, "name", res);
    if (!name) return;
    res.set_content(service.drive.addSharedDrive(*name) + "\n", content_type::kText);
}

void adminShareWithMe(Service& service, const httplib::Request& req, httplib::Response& res) {
    auto body = jsonObjectBody(req, res);
    if (!body) return;
    auto title = adminText(*body, "title", res);
    if (!title) return;
    auto content = adminText(*body, "content", res, "");
    // Each read runs only if the one before it succeeded, so just the first refusal writes a
    // reply. A role of 5, for example, leaves role, mimeType, owner and parent all empty. Testing
    // parent alone is therefore enough before all five values are dereferenced.
    auto role = content ? adminText(*body, "role", res, "reader") : std::nullopt;
    auto mimeType = role ? adminText(*body, "mimeType", res, "text/plain") : std::nullopt;
    auto owner = mimeType ? adminText(*body, "owner", res, "other.user@example.com") : std::nullopt;
    auto parent = owner ? adminText(*body, "parent", res, "") : std::nullopt;
    if (!parent) return;
    if (*role != "reader" && *role != "writer")
        return replyApiError(res, 400, "invalid", "The role is reader or writer.");
    // An empty parent, which is also the default, skips this check. Otherwise the entry must
    // exist, be a folder and have a non-empty owner, the field that tells an entry shared with the
    // account from the others here.
    if (!parent->empty()) {
        auto folder = service.drive.get(*parent);
        if (!folder || !folder->isFolder() || folder->owner.empty())
            return replyApiError(res, 400, "invalid",
                                 "The parent is a folder shared with the account.");
    }
    res.set_content(service.drive.addShared(*title, *mimeType, *content, *owner, *role, *parent) +
                        "\n",
                    content_type::kText);
}

} // namespace emu
