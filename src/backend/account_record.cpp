/*
 * Turns the service's account reply into an AccountRecord. The record is reset first and then
 * filled member by member, so what the reply leaves out keeps its default, while a malformed quota
 * fails the whole read.
 */
#include "backend/account_record.h"

#include "backend/json_reader.h"
#include "backend/server_numbers.h"

namespace {
// A byte count: decimal digits only, as a string or a number; a count beyond
// INT64_MAX reads as INT64_MAX.
bool readCount(const JsonValue* v, int64_t& out) {
    // A missing member is no error: out keeps the value it had.
    if (v == nullptr) return true;
    if (!v->is(JsonValue::Type::String) && !v->is(JsonValue::Type::Number)) return false;
    std::optional<int64_t> value = cappedCount(v->text, INT64_MAX);
    if (!value) return false;
    out = *value;
    return true;
}

// The result points into v, so it lives only as long as the parsed reply.
const std::string* stringOf(const JsonValue* v) {
    return v != nullptr && v->is(JsonValue::Type::String) ? &v->text : nullptr;
}
} // namespace

bool readAccountRecord(std::string_view text, AccountRecord& record, std::string& error) {
    record = AccountRecord();
    JsonValue reply;
    if (!readJson(text, reply, error)) return false;
    if (!reply.is(JsonValue::Type::Object)) {
        error = "not an object";
        return false;
    }
    const JsonValue* user = reply.member("user");
    const std::string* email = stringOf(user != nullptr ? user->member("emailAddress") : nullptr);
    // The top-level address is the fallback, also when user is there but its address is not a
    // string.
    if (email == nullptr) email = stringOf(reply.member("emailAddress"));
    if (email != nullptr) record.emailAddress = *email;
    if (!readCount(reply.member("quotaBytesTotal"), record.quotaTotal) ||
        !readCount(reply.member("quotaBytesUsed"), record.quotaUsed)) {
        error = "a quota that is no byte count";
        return false;
    }
    return true;
}
