// Copies made on the drive's side (files.copy) on the Drive back-end, on the
// task process's handle. Task process only.
#include "backend/google_drive_handler.h"

#include "backend/json_text.h"
#include "backend/mode_property.h"
#include "backend/url_encoding.h"

namespace {
constexpr const char* kJsonContentLine = "Content-Type: application/json";
} // namespace

bool cGoogleDriveHandler::copyFile(const CloudNode* source, CloudNode* copy) {
    if (!beginOperation()) return false;
    // The copy must have no id yet: takeNewId returns at once for a node that has one, and newId
    // would then go out unset.
    if (source == nullptr || copy == nullptr || source->id.empty() || !copy->id.empty())
        return fail(CloudFailure::Service);
    if (!takeNewId(copy)) return false;
    if (copy->driveTitle.empty()) localToUtf8(copy->title, copy->driveTitle);
    const char* parent = copy->parentId.empty() ? "root" : copy->parentId.c_str();
    std::string body = "{\n \"id\": \"" + encodeJsonString(copy->newId) + "\",\n \"title\": \"" +
                       encodeJsonString(copy->driveTitle.c_str()) +
                       "\",\n \"parents\": [{\"id\":\"" + encodeJsonString(parent) + "\"}],\n " +
                       modePropertyMember(copy->executable) + "\n}";
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(source->id.c_str()) +
                      "/copy?" + itemParameters();
    HttpRequest request = HttpRequest::post(url, body, {bearerLine(), kJsonContentLine});
    // The generated id makes a repeat harmless: the service refuses it as existing.
    request.idempotent = true;
    HttpResult r = runWithToken(request);
    if (r.succeeded() && r.answered() && parseItem(*this, replyText(), copy)) {
        copy->newId.clear();
        return true;
    }
    // Classified before adoptCreatedEntry runs, so that kind describes the copy request itself.
    CloudFailure kind = classifyFailure(r, replyText());
    // A 409 can mean that an earlier attempt made the copy under this id and only its answer was
    // lost. The entry is then adopted instead of reported as a failure.
    if ((mayHaveActed(r) || (r.completed && r.status == 409)) && adoptCreatedEntry(copy))
        return true;
    // Logged before newId is cleared below, because the id is what identifies a possible stray
    // copy.
    if (mayHaveActed(r))
        logLine("the answer to copying '" + std::string(source->driveTitle.c_str()) + "' as '" +
                copy->driveTitle.c_str() + "' was lost; the drive may show a second '" +
                copy->driveTitle.c_str() + "' (" + copy->newId + ")");
    // The node goes back without any id, as it came in, so a later call passes the check at the
    // top and takeNewId looks for an id again.
    copy->id = "";
    copy->newId.clear();
    return fail(kind);
}
