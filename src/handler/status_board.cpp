/*
 * Passes status snapshots from a publisher to waiting readers by numbered asks: read takes the
 * next number, calls for a build and sleeps until a publish covers that number or the time is up.
 */
#include "handler/status_board.h"

#include <chrono>

void StatusBoard::setAsk(std::function<void()> ask) {
    std::lock_guard<std::mutex> guard(lock_);
    ask_ = std::move(ask);
}

StatusSnapshot StatusBoard::read(double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    uint64_t mine = ++asks_;
    if (ask_) {
        // Runs with lock_ held, so the callback must not call into the board.
        ask_();
        built_.wait_for(guard, std::chrono::duration<double>(seconds),
                        [&] { return answered_ >= mine; });
    }
    StatusSnapshot out = latest_;
    out.fresh = answered_ >= mine;
    return out;
}

uint64_t StatusBoard::asks() const {
    std::lock_guard<std::mutex> guard(lock_);
    return asks_;
}

void StatusBoard::publish(StatusSnapshot snapshot, uint64_t asksSeen) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        latest_ = std::move(snapshot);
        if (asksSeen > answered_) answered_ = asksSeen;
    }
    built_.notify_all();
}
