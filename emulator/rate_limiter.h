#pragma once
// A token bucket for each caller: rate requests a second, in bursts of up to
// one second's worth. Thread-safe.
#include "clock.h"

#include <map>
#include <mutex>
#include <string>

namespace emu {

class RateLimiter {
  public:
    RateLimiter(SteadyClock clock, double perSecond);
    // perSecond from now on; 0 or less: no limit.
    void setRate(double perSecond);
    // Takes one request from key's allowance; false when none is left.
    bool admit(const std::string& key);

  private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point filled;
    };
    SteadyClock clock_;
    std::mutex lock_;
    double rate_;
    std::map<std::string, Bucket> buckets_;
};

} // namespace emu
