#include "platform/requester.h"

#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
std::mutex backendLock;
std::shared_ptr<RequesterBackend> backend;

std::vector<std::string> splitButtons(const std::string& text) {
    std::vector<std::string> buttons;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        buttons.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return buttons;
}
} // namespace

LONG ButtonNumber(size_t index, size_t count) {
    return index + 1 >= count ? 0 : static_cast<LONG>(index + 1);
}

LONG EasyRequest(void*, const EasyStruct* easy, ULONG* idcmp, ...) {
    // Both formats are filled in one pass, so that the arguments are consumed in
    // order: the text's first, then the buttons'. A unit separator divides them.
    std::string format = std::string(easy->es_TextFormat ? easy->es_TextFormat : "") + '\x1f' +
                         (easy->es_GadgetFormat ? easy->es_GadgetFormat : "");
    va_list args;
    va_start(args, idcmp);
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    std::vector<char> filled(needed > 0 ? needed + 1 : 1, 0);
    if (needed > 0) std::vsnprintf(filled.data(), filled.size(), format.c_str(), args);
    va_end(args);
    std::string all(filled.data());
    size_t cut = all.rfind('\x1f');
    RequesterView view;
    view.title = easy->es_Title ? easy->es_Title : "";
    view.text = all.substr(0, cut);
    view.buttons = splitButtons(cut == std::string::npos ? "" : all.substr(cut + 1));
    std::shared_ptr<RequesterBackend> current;
    {
        std::lock_guard<std::mutex> guard(backendLock);
        if (!backend) backend = std::make_shared<AutoRequesters>();
        current = backend;
    }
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
        std::fprintf(out, "\n[ %s ]\n%s\n", view.title.c_str(), view.text.c_str());
        for (size_t i = 0; i < view.buttons.size(); ++i)
            std::fprintf(out, "  %zu) %s\n", i + 1, view.buttons[i].c_str());
        std::fprintf(out, "choice [1-%zu]: ", view.buttons.size());
        std::fflush(out);
        char line[64];
        if (tty == nullptr || std::fgets(line, sizeof line, tty) == nullptr) {
            if (tty != nullptr) std::fclose(tty);
            return 0; // no terminal: the rightmost button
        }
        long choice = std::strtol(line, nullptr, 10);
        if (choice >= 1 && static_cast<size_t>(choice) <= view.buttons.size()) {
            std::fclose(tty);
            return ButtonNumber(static_cast<size_t>(choice - 1), view.buttons.size());
        }
    }
}

LONG AutoRequesters::show(const RequesterView& view) {
    size_t chosen = view.buttons.empty() ? 0 : view.buttons.size() - 1;
    bool matched = false;
    for (const std::string& want : preferred_) {
        for (size_t i = 0; i < view.buttons.size() && !matched; ++i)
            if (view.buttons[i] == want) chosen = i, matched = true;
        if (matched) break;
    }
    std::string text = view.text;
    for (char& c : text)
        if (c == '\n') c = ' ';
    LogInfo("requester \"%s\": %s -> %s", view.title.c_str(), text.c_str(),
            view.buttons.empty() ? "" : view.buttons[chosen].c_str());
    return ButtonNumber(chosen, view.buttons.size());
}

LONG ScriptedRequesters::show(const RequesterView& view) {
    std::lock_guard<std::mutex> guard(lock_);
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
