#pragma once
#include "platform/dos_records.h"

#include <chrono>
#include <functional>

// DateStamp: fills stamp with the current date and time (UTC) and returns it.
// (Named DateStampNow here, since C++ would hide the record of the same name.)
DateStamp* DateStampNow(DateStamp* stamp);
// Sleeps for ticks fiftieths of a second.
void Delay(LONG ticks);

// Host: converts a time since the Unix epoch to a date stamp.
DateStamp DateStampFromUnix(std::chrono::microseconds sinceEpoch);
// Host, for tests: replaces the clock DateStamp reads (nullptr: the host clock).
void SetDateStampClock(std::function<DateStamp()> clock);
// Host, for tests: the real duration of one tick (20 ms by default).
void SetTickDuration(std::chrono::microseconds tick);
