#pragma once
// Numbers from the service's replies and headers, read without exceptions and
// without overflow: each caller caps or refuses a value beyond its own bound.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

// The largest file size taken from the service (1 PiB, far above what it
// stores): an entry claiming more is not a file the volume can show, and every
// offset within a file stays far from overflow.
inline constexpr int64_t kLargestFileSize = int64_t(1) << 50;
// The longest wait a Retry-After header is taken to ask for (a day); a longer
// one reads as this, and the retry budget decides what is done with it.
inline constexpr double kLongestRetryAfter = 86400;

// The value of text when it is decimal digits only (at least one), saturated
// at UINT64_MAX; none for anything else (a sign, a space, an empty text).
std::optional<uint64_t> decimalValue(std::string_view text);

// The digits of text from at on (at least one), saturated at UINT64_MAX, with
// at moved past them; none (at unchanged) when there is no digit there.
std::optional<uint64_t> decimalAt(std::string_view text, size_t& at);

// The seconds a Retry-After value that is a number of seconds asks for, capped
// at kLongestRetryAfter; none when the value is not digits only.
std::optional<double> retryAfterDelaySeconds(std::string_view value);

// The status of an HTTP status line ("HTTP/1.1 503 Service Unavailable"): its
// three digits, or 0 when the line has none there.
long statusOfLine(std::string_view line);

// A byte count that the service states (quota, a token's lifetime): its
// digits, capped at cap; none for anything but digits.
std::optional<int64_t> cappedCount(std::string_view text, int64_t cap);
