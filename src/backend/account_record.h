#pragma once
// The account record of the service (about), read with the strict JSON reader.
// Pure function; any thread.
#include <cstdint>
#include <string>
#include <string_view>

struct AccountRecord {
    std::string emailAddress; // "" when the record names none
    int64_t quotaTotal = 0;   // bytes; 0 when the record names none
    int64_t quotaUsed = 0;
};

// Reads the account record. False with error when text is not one JSON object,
// or when a quota member is there but no non-negative decimal number (as a
// string or a number).
bool readAccountRecord(std::string_view text, AccountRecord& record, std::string& error);
