#pragma once
// The stall limit of one HTTP attempt. libcurl's progress callback reports the
// bytes received and sent so far, about once a second and at each change: a
// change of either count is progress and starts the limit again; no change for
// longer than the limit ends the attempt as stalled. A caller that no longer
// wants the answer ends it at the next report. Runs on the attempt's thread.
#include <cstdint>
#include <functional>

class StallWatch {
  public:
    // cancelled may be null or empty (never cancelled); it must outlive the watch.
    StallWatch(double limitSeconds, double now, const std::function<bool()>* cancelled)
        : limit_(limitSeconds), lastProgress_(now), cancelled_(cancelled) {}

    // One report at now: false when the attempt must end (stalled() tells
    // whether for want of progress rather than by the caller).
    bool keepGoing(double now, int64_t received, int64_t sent);
    bool stalled() const { return stalled_; }

  private:
    double limit_;
    double lastProgress_;
    const std::function<bool()>* cancelled_;
    int64_t received_ = -1;
    int64_t sent_ = -1;
    bool stalled_ = false;
};
