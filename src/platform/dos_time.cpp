#include "platform/dos_time.h"

#include <mutex>
#include <thread>

namespace {
std::mutex clockLock;
std::function<DateStamp()> injectedClock;
std::atomic<int64_t> tickMicros{20000};
// Seconds from 1970-01-01 to 1978-01-01.
constexpr int64_t kAmigaEpoch = 252460800;
} // namespace

DateStamp DateStampFromUnix(std::chrono::microseconds sinceEpoch) {
    int64_t micros = sinceEpoch.count() - kAmigaEpoch * 1000000;
    int64_t seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t inDay = seconds - days * 86400;
    int64_t fraction = micros - seconds * 1000000;
    DateStamp stamp;
    stamp.ds_Days = static_cast<LONG>(days);
    stamp.ds_Minute = static_cast<LONG>(inDay / 60);
    stamp.ds_Tick = static_cast<LONG>((inDay % 60) * 50 + fraction / 20000);
    return stamp;
}

DateStamp* DateStampNow(DateStamp* stamp) {
    {
        std::lock_guard<std::mutex> guard(clockLock);
        if (injectedClock) {
            *stamp = injectedClock();
            return stamp;
        }
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    *stamp = DateStampFromUnix(std::chrono::duration_cast<std::chrono::microseconds>(now));
    return stamp;
}

void Delay(LONG ticks) {
    if (ticks <= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(tickMicros.load() * ticks));
}

void SetDateStampClock(std::function<DateStamp()> clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    injectedClock = std::move(clock);
}

void SetTickDuration(std::chrono::microseconds tick) {
    tickMicros = tick.count();
}
