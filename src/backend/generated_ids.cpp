/*
 * Hands out ids from a queue, refilled by one request when it is empty; a reply is checked whole
 * before any of its ids is queued.
 */
#include "backend/generated_ids.h"

#include "backend/json_reader.h"

#include <cctype>

bool ReadGeneratedIds(std::string_view text, std::vector<std::string>& ids) {
    JsonValue reply;
    std::string why;
    if (!readJson(text, reply, why) || !reply.is(JsonValue::Type::Object)) return false;
    const JsonValue* list = reply.member("ids");
    if (list == nullptr || !list->is(JsonValue::Type::Array) || list->elements.empty())
        return false;
    std::vector<std::string> out;
    // One bad id rejects the whole reply; ids is assigned only after the loop, so the caller's
    // list is unchanged on failure.
    for (const JsonValue& id : list->elements) {
        if (!id.is(JsonValue::Type::String) || id.text.empty() || id.text.size() > 200)
            return false;
        for (char c : id.text)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                return false;
        out.push_back(id.text);
    }
    ids = std::move(out);
    return true;
}

std::string GeneratedIds::take(const Fetch& fetch, CloudFailure& failure) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ids_.empty()) {
        // The lock stays held during the request, so other callers wait for this batch instead of
        // fetching their own.
        HttpResult r = fetch.run(HttpRequest::get(
            fetch.apiHost + "/drive/v2/files/generateIds?maxResults=" + std::to_string(kBatch) +
                "&space=drive&" + fetch.keyParameter,
            {fetch.bearerLine}));
        std::vector<std::string> ids;
        if (!r.succeeded() || !r.answered() || !ReadGeneratedIds(fetch.replyText(), ids)) {
            // A successful status with an unusable reply has no error to classify, so it counts as
            // Service.
            failure = r.succeeded() ? CloudFailure::Service : classifyFailure(r, fetch.replyText());
            return "";
        }
        ids_.assign(ids.begin(), ids.end());
    }
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    failure = CloudFailure::None;
    return id;
}
