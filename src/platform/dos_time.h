#pragma once
#include "platform/dos_records.h"

#include <chrono>
#include <cstdint>
#include <functional>

// Seconds from the Unix epoch (1970-01-01) to 1978-01-01, where date stamps count from.
constexpr int64_t kDateStampEpochUnixSeconds = 252460800;
constexpr int64_t kSecondsPerDay = 86400;

// DateStamp: fills stamp with the current date and time (UTC) and returns it.
// (Named DateStampNow here, since C++ would hide the record of the same name.)
DateStamp* DateStampNow(DateStamp* stamp);
// Host: fills stamp as DateStampNow does and returns the milliseconds within
// its second (the host clock's; with a clock set for tests, the ticks' share).
int DateStampNowMillis(DateStamp* stamp);
// Sleeps for ticks fiftieths of a second.
void Delay(LONG ticks);

// Host: converts a time since the Unix epoch to a date stamp.
DateStamp DateStampFromUnix(std::chrono::microseconds sinceEpoch);
// Host: the whole seconds since 1978-01-01 of a date stamp; ticks below a second
// are dropped (towards zero).
int64_t DateStampSeconds(const DateStamp& stamp);
// Host: the whole seconds since the Unix epoch of a date stamp.
int64_t UnixSecondsFromDateStamp(const DateStamp& stamp);
// Host, for tests: replaces the clock DateStamp reads (nullptr: the host clock).
void SetDateStampClock(std::function<DateStamp()> clock);
// Host, for tests: the real duration of one tick (20 ms by default).
void SetTickDuration(std::chrono::microseconds tick);
