/*
 * Admits or refuses requests with one token bucket per key, refilled from the time elapsed at each
 * call, so no timer is needed.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace emu {

RateLimiter::RateLimiter(SteadyClock clock, double perSecond)
    : clock_(std::move(clock)), rate_(perSecond) {}

void RateLimiter::setRate(double perSecond) {
    std::lock_guard<std::mutex> guard(lock_);
    rate_ = perSecond;
    // Each key starts again with a full burst at the new rate.
    buckets_.clear();
}

bool RateLimiter::admit(const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    if (rate_ <= 0) return true;
    // At least one token, or a rate of 0.5 could never save up the whole token a request costs.
    const double burst = std::max(1.0, rate_);
    auto now = clock_();
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, now});
    Bucket& bucket = it->second;
    if (!fresh) {
        std::chrono::duration<double> waited = now - bucket.filled;
        bucket.tokens = std::min(burst, bucket.tokens + waited.count() * rate_);
        bucket.filled = now;
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

} // namespace emu
