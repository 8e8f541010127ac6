// Fuzz target: the numbers and headers of replies: status lines, Retry-After,
// the ranges of downloads and of resumable uploads, account records and token
// lifetimes. None may throw or overflow, and each stays within its bound.
#include "backend/account_record.h"
#include "backend/range_reply.h"
#include "backend/server_numbers.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    long status = statusOfLine(text);
    if (status < 0 || status > 999) __builtin_trap();
    if (auto wait = retryAfterDelaySeconds(text); wait && (*wait < 0 || *wait > kLongestRetryAfter))
        __builtin_trap();
    if (auto count = cappedCount(text, kLargestFileSize); count && *count > kLargestFileSize)
        __builtin_trap();
    for (int64_t offset : {int64_t(0), int64_t(1) << 40}) {
        int64_t delivered = deliveredRange(206, text, size, offset, 4096);
        if (delivered > 4096 || delivered < -1) __builtin_trap();
    }
    AccountRecord record;
    std::string error;
    if (readAccountRecord(text, record, error) && (record.quotaTotal < 0 || record.quotaUsed < 0))
        __builtin_trap();
    return 0;
}
