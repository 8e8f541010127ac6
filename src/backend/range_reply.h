#pragma once
// Whether the reply to a ranged download delivered what was asked. Pure
// function; any thread.
#include <cstdint>
#include <string>

// The bytes that the reply to a request for length bytes from offset delivered
// (its status, its Content-Range header or "", the body bytes received), or -1
// when it did not deliver what was asked:
// - 206 whose Content-Range is "bytes A-B/T" (T may be "*") with A the offset,
//   B - A + 1 the bytes received, and B the last byte asked for, or, when the
//   content ends before it, the last byte of the content (T - 1): then fewer
//   bytes than asked are delivered, the end of the content;
// - 200 (the whole content) only for offset 0 and exactly length bytes;
// - nothing else.
int64_t deliveredRange(long status, const std::string& contentRange, uint64_t received,
                       int64_t offset, int64_t length);
