#pragma once
// Decimal numbers and dates from the API's texts. Pure functions.
#include "platform/dos_records.h"

#include <cstdint>
#include <string>
#include <type_traits>

// An optional '-' and decimal digits up to the first non-digit; 0 when there is
// no digit. Wraps modulo 2^32 (2^64) without an overflow test.
int32_t parseDecimal32(const char* text);
int64_t parseDecimal64(const char* text);
// Fills stamp from "YYYY-MM-DDTHH:MM:SS..." taken as UTC. A text whose fields
// cannot all be read, or whose month or day is out of range, leaves stamp as it
// was and returns false.
bool parseDate(const char* text, DateStamp* stamp);

// The milliseconds within the second of a date text (parseDate's form): the
// digits after the seconds' point, to three places ("09.98" gives 980); 0 when
// the text has none.
int parseMilliseconds(const char* text);

// The date of stamp as the API writes dates: "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC).
// The milliseconds are millis when it lies in 0..999, else the ticks' fraction of
// a second.
std::string formatDate(const DateStamp& stamp, int millis = -1);
// True when both texts are dates (see parseDate) of the same millisecond.
bool sameInstant(const char* a, const char* b);
