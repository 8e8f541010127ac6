/*
 * Converts between Unix time and DateStamp records, reads the current time and sleeps for ticks.
 * Both readers of the current time ask the injected clock first, under clockLock, and otherwise
 * convert the system clock. The length of a tick is a separate atomic that only Delay reads, so
 * changing it leaves the stamps alone.
 */
#include "platform/dos_time.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {
std::mutex clockLock;
std::function<DateStamp()> injectedClock;
std::atomic<int64_t> tickMicros{20000};
} // namespace

DateStamp DateStampFromUnix(std::chrono::microseconds sinceEpoch) {
    int64_t micros = sinceEpoch.count() - kDateStampEpochUnixSeconds * 1000000;
    // Rounds down, not towards zero, so that times before 1978 keep minute and tick non-negative:
    // -1 microsecond gives second -1, day -1, minute 1439, tick 2999.
    int64_t seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
    int64_t days =
        seconds >= 0 ? seconds / kSecondsPerDay : (seconds - (kSecondsPerDay - 1)) / kSecondsPerDay;
    int64_t inDay = seconds - days * kSecondsPerDay;
    int64_t fraction = micros - seconds * 1000000;
    DateStamp stamp;
    stamp.ds_Days = static_cast<LONG>(days);
    stamp.ds_Minute = static_cast<LONG>(inDay / 60);
    stamp.ds_Tick = static_cast<LONG>((inDay % 60) * 50 + fraction / 20000);
    return stamp;
}

int64_t DateStampSeconds(const DateStamp& stamp) {
    // Ticks short of a full second are dropped.
    return static_cast<int64_t>(stamp.ds_Days) * kSecondsPerDay +
           static_cast<int64_t>(stamp.ds_Minute) * 60 + stamp.ds_Tick / 50;
}

int64_t UnixSecondsFromDateStamp(const DateStamp& stamp) {
    return kDateStampEpochUnixSeconds + DateStampSeconds(stamp);
}

DateStamp* DateStampNow(DateStamp* stamp) {
    {
        std::lock_guard<std::mutex> guard(clockLock);
        // The clock runs with clockLock held, so it must not call back into these clock functions.
        if (injectedClock) {
            *stamp = injectedClock();
            return stamp;
        }
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    *stamp = DateStampFromUnix(std::chrono::duration_cast<std::chrono::microseconds>(now));
    return stamp;
}

int DateStampNowMillis(DateStamp* stamp) {
    {
        std::lock_guard<std::mutex> guard(clockLock);
        if (injectedClock) {
            *stamp = injectedClock();
            // An injected stamp resolves only 20 ms: tick 2999 gives 49 * 20 = 980.
            return static_cast<int>(stamp->ds_Tick % 50) * 20;
        }
    }
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    *stamp = DateStampFromUnix(now);
    return static_cast<int>(now.count() / 1000 % 1000);
}

void Delay(LONG ticks) {
    if (ticks <= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(tickMicros.load() * ticks));
}

void SetDateStampClock(std::function<DateStamp()> clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    // An empty function brings the system clock back.
    injectedClock = std::move(clock);
}

void SetTickDuration(std::chrono::microseconds tick) {
    tickMicros = tick.count();
}
