/*
 * Shows requesters through a replaceable backend and turns the chosen button into its number.
 * ShowRequester picks the current backend, creating an automatic one on first use, and calls it
 * with the view. The terminal backend asks a person, the automatic one follows its preferred
 * labels and the scripted one replays queued answers. Positions run from 0 at the left, whereas
 * numbers start at 1 and end with 0 at the right.
 */
#include "platform/requester.h"

#include "base/log.h"
#include "base/shown_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
std::mutex backendLock;
std::shared_ptr<RequesterBackend> backend;
} // namespace

// With three buttons, indexes 0, 1 and 2 give 1, 2 and 0.
LONG ButtonNumber(size_t index, size_t count) {
    return index + 1 >= count ? 0 : static_cast<LONG>(index + 1);
}

// Reverses ButtonNumber. A number outside the valid range selects the last button: with three
// buttons, 0, 3 and -1 all give index 2.
size_t ButtonIndex(LONG number, size_t count) {
    if (count == 0) return 0;
    if (number <= 0 || static_cast<size_t>(number) >= count) return count - 1;
    return static_cast<size_t>(number - 1);
}

LONG ShowRequester(const RequesterView& view) {
    std::shared_ptr<RequesterBackend> current;
    {
        std::lock_guard<std::mutex> guard(backendLock);
        if (!backend) backend = std::make_shared<AutoRequesters>();
        current = backend;
    }
    // The lock is already released, so a dialog that blocks does not hold up other callers, and
    // the shared pointer keeps this backend alive if it is replaced meanwhile.
    return current->show(view);
}

void SetRequesterBackend(std::shared_ptr<RequesterBackend> b) {
    std::lock_guard<std::mutex> guard(backendLock);
    backend = std::move(b);
}

LONG TtyRequesters::show(const RequesterView& view) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    FILE* out = tty != nullptr ? tty : stderr;
    for (;;) {
        std::fprintf(out, "\n[ %s ]\n%s\n", escapeControls(view.title).c_str(),
                     escapeControls(view.text, true).c_str());
        for (size_t i = 0; i < view.buttons.size(); ++i)
            std::fprintf(out, "  %zu) %s\n", i + 1, escapeControls(view.buttons[i]).c_str());
        std::fprintf(out, "choice [1-%zu]: ", view.buttons.size());
        std::fflush(out);
        char line[64];
        if (tty == nullptr || std::fgets(line, sizeof line, tty) == nullptr) {
            if (tty != nullptr) std::fclose(tty);
            return 0; // no terminal: the rightmost button
        }
        // Text that is not a number gives 0, which is out of range, so the requester is printed
        // again.
        long choice = std::strtol(line, nullptr, 10);
        if (choice >= 1 && static_cast<size_t>(choice) <= view.buttons.size()) {
            std::fclose(tty);
            return ButtonNumber(static_cast<size_t>(choice - 1), view.buttons.size());
        }
    }
}

LONG AutoRequesters::show(const RequesterView& view) {
    // Starts from the rightmost button as the fallback; index 0 for an empty list is never used to
    // read a label.
    size_t chosen = view.buttons.empty() ? 0 : view.buttons.size() - 1;
    bool matched = false;
    // Preferences form the outer loop, so their order decides, not the buttons' order. Preferring
    // "Skip" then "Retry" picks Skip even when Retry stands further left.
    for (const std::string& want : preferred_) {
        for (size_t i = 0; i < view.buttons.size() && !matched; ++i)
            if (view.buttons[i] == want) chosen = i, matched = true;
        if (matched) break;
    }
    std::string text = view.text;
    // Line breaks become spaces to keep the text on one log line.
    for (char& c : text)
        if (c == '\n') c = ' ';
    LogInfo("requester \"%s\": %s -> %s", view.title.c_str(), text.c_str(),
            view.buttons.empty() ? "" : view.buttons[chosen].c_str());
    return ButtonNumber(chosen, view.buttons.size());
}

LONG ScriptedRequesters::show(const RequesterView& view) {
    std::lock_guard<std::mutex> guard(lock_);
    // The view is recorded before the queue is checked, so shown() includes requesters that had no
    // scripted answer.
    shown_.push_back(view);
    if (answers_.empty()) return 0;
    LONG answer = answers_.front();
    answers_.pop_front();
    return answer;
}

void ScriptedRequesters::answer(LONG button) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.push_back(button);
}

std::vector<RequesterView> ScriptedRequesters::shown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
}
