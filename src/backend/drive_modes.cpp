// The owner's execute bit of a file on the Drive back-end: one patch of the
// private property cirrusvol.mode. Task process only.
#include "backend/google_drive_handler.h"
#include "backend/json_reader.h"
#include "backend/mode_property.h"
#include "backend/url_encoding.h"

bool cGoogleDriveHandler::setExecutable(CloudNode* node, bool executable) {
    if (!beginOperation()) return false;
    if (node == nullptr || node->id.empty()) return fail(CloudFailure::Service);
    // The date is left alone (a change of mode is no change of the content),
    // and only the properties come back: the node's other fields stay as the
    // volume holds them, pending content included. Setting a property twice is
    // the same as once, so a lost answer may be asked again.
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) +
                      "?modifiedDateBehavior=noChange&fields=properties,etag&" + itemParameters();
    std::string body = "{\n " + modePropertyMember(executable) + "\n}";
    HttpResult r = runMatched(
        HttpRequest::patch(url, body, {"Content-Type: application/json", bearerLine()}), node);
    if (!r.succeeded()) return failWith(r);
    cString sent = node->etag;
    node->executable = executable;
    // The version this change made is the one the volume saw last.
    JsonValue reply;
    std::string why;
    if (readJson(replyText(), reply, why)) {
        const JsonValue* etag = reply.member("etag");
        if (etag != nullptr && etag->is(JsonValue::Type::String)) node->etag = etag->text.c_str();
    }
    ownVersionMoved(*this, node, sent);
    return true;
}
