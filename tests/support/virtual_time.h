#pragma once
// Made-up time for the retry loop: waits return at once and move the clock on
// by their length, so a test sees every wait without spending it. The clock is
// the steady clock plus every wait so far, so real stalls still take their time.
// The jitter is a fixed share of its bound. Thread-safe.
#include "backend/retry_policy.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class VirtualTime : public RetryEnvironment {
  public:
    explicit VirtualTime(double jitterShare = 0) : jitterShare_(jitterShare) {}

    double now() override {
        std::lock_guard<std::mutex> guard(lock_);
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               slept_;
    }
    void sleep(double seconds) override {
        std::lock_guard<std::mutex> guard(lock_);
        waits_.push_back(seconds);
        slept_ += seconds;
    }
    void sleepUnless(double seconds, const std::function<bool()>&) override { sleep(seconds); }
    double jitter(double bound) override { return bound * jitterShare_; }
    void log(const std::string& line) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }

    std::vector<double> waits() {
        std::lock_guard<std::mutex> guard(lock_);
        return waits_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // True when a logged line contains text.
    bool logged(const std::string& text) {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        waits_.clear();
        lines_.clear();
    }

  private:
    std::mutex lock_;
    double jitterShare_;
    double slept_ = 0;
    std::vector<double> waits_;
    std::vector<std::string> lines_;
};
