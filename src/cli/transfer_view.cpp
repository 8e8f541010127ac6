/*
 * Shows running transfers on a terminal's foot, or as occasional plain lines elsewhere.
 * TransferView owns a thread that takes a snapshot of the shared board at each period, lets
 * TransferViewSteps decide what is worth showing, and writes the result. TransferViewSteps does no
 * output; it remembers between looks which transfers were shown and how far they had come.
 * Formatting is left to TransferViewLine.
 */
#include "cli/transfer_view.h"

#include "backend/transfer_progress.h"
#include "base/shown_text.h"
#include "base/terminal_foot.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {
// A monotonic clock, so that setting the system time does not disturb the idle times computed from
// it.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string rateText(double bytesPerSecond) {
    char text[32];
    // 98304 bytes a second reads "96 KiB/s" and 1572864 reads "1.5 MiB/s".
    if (bytesPerSecond < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.0f KiB/s", bytesPerSecond / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024 * 1024));
    return text;
}

std::string megabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

// Gives 0 to 4, rounded down: 600 of 1000 bytes is 2400 / 1000 = 2. done is capped at total so the
// result cannot pass 4, and an unknown or empty total counts as 0.
int quartersOf(const TransferState& t) {
    if (t.total <= 0) return 0;
    return static_cast<int>((t.done < t.total ? t.done : t.total) * 4 / t.total);
}
} // namespace

std::string TransferViewLine(const TransferState& t, double now) {
    std::string line = t.direction == TransferDirection::Upload ? "upload   " : "download ";
    line += escapeControls(t.name) + ": ";
    if (t.ended) {
        char took[32];
        std::snprintf(took, sizeof took, " in %.1f s, ", t.finished - t.started);
        return line + ProgressSize(t.done) + took + rateText(t.rate);
    }
    int percent = t.total > 0 ? static_cast<int>(t.done * 100 / t.total) : 0;
    line += megabytes(t.done) + " of " + ProgressSize(t.total) + " (" + std::to_string(percent) +
            "%), " + rateText(t.rate);
    // With the idle limit at 10 seconds a row says "waiting" from 5 seconds without movement; at
    // 10, look() leaves it out.
    if (now - t.lastMoved >= kViewIdleSeconds / 2) line += ", waiting";
    return line;
}

TransferViewSteps::Look TransferViewSteps::look(const std::vector<TransferState>& shown,
                                                double now) {
    Look out;
    for (const TransferState& t : shown) {
        auto seen = seen_.find(t.id);
        if (t.ended) {
            if (seen == seen_.end()) continue; // never shown running
            out.lasting.push_back(TransferViewLine(t, now));
            // Forgetting the id makes the end line appear once: if a later snapshot still holds
            // the transfer, it is skipped as never seen.
            seen_.erase(seen);
            continue;
        }
        // An idle transfer is left out but stays in seen_, so its end is still told and its
        // earlier quarters are not repeated.
        if (now - t.lastMoved >= kViewIdleSeconds) continue;
        if (terminal_) {
            seen_.emplace(t.id, 0);
            out.foot.push_back(TransferViewLine(t, now));
            continue;
        }
        int quarters = quartersOf(t);
        // A first look at 10% gives a line and stores 0, 30% gives the next with 1, and a jump
        // from there to 80% gives a single line with 3.
        if (seen == seen_.end() || quarters > seen->second) {
            seen_[t.id] = quarters;
            out.lasting.push_back(TransferViewLine(t, now));
        }
    }
    return out;
}

TransferView::TransferView(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {
    RunningTransfers().setActive(true);
    if (terminal_) TerminalFootStart(fd_);
    thread_ = std::thread([this] { run(); });
}

TransferView::~TransferView() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread must be over before the foot is taken down, or it could draw rows again
    // afterwards.
    thread_.join();
    if (terminal_) TerminalFootStop();
    RunningTransfers().setActive(false);
}

void TransferView::run() {
    TransferViewSteps steps(terminal_);
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        // The look after the stop shows what ended since the one before it.
        bool last = stopping_;
        // Drawing happens without the lock, so the destructor can set stopping_ even while a slow
        // terminal blocks the write. A stop that comes during a look makes the wait below return
        // at once, and one more look follows.
        guard.unlock();
        TransferViewSteps::Look look = steps.look(RunningTransfers().snapshot(), steadySeconds());
        std::string lasting;
        for (const std::string& line : look.lasting) lasting += line + "\n";
        if (!lasting.empty()) TerminalFootWrite(fd_, lasting);
        if (terminal_) TerminalFootShow(look.foot);
        guard.lock();
        if (last) break;
        wake_.wait_for(guard, std::chrono::duration<double>(kViewPeriodSeconds),
                       [this] { return stopping_; });
    }
}
