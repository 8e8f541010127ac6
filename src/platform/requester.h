#pragma once
// Requesters: the modal dialog of intuition, with host backends behind it.
#include "platform/types.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct EasyStruct {
    ULONG es_StructSize = 28;
    ULONG es_Flags = 0;
    const char* es_Title = nullptr;
    const char* es_TextFormat = nullptr;   // printf-style; "\n" breaks lines
    const char* es_GadgetFormat = nullptr; // labels separated by "|"
};

// Shows the requester and blocks until a button is chosen. The arguments fill
// the text format's placeholders first, then the button format's. Returns the
// button's number: with n buttons the leftmost is 1, the next 2, up to n - 1,
// and the rightmost is 0 (a single button gives 0).
LONG EasyRequest(void* window, const EasyStruct* easy, ULONG* idcmp, ...);

// What a backend is shown: the filled title, text and button labels.
struct RequesterView {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
};
// Button number of the button at index (left to right) among count buttons.
LONG ButtonNumber(size_t index, size_t count);

class RequesterBackend {
  public:
    virtual ~RequesterBackend() = default;
    // Returns the chosen button's number (see EasyRequest).
    virtual LONG show(const RequesterView& view) = 0;
};

// The terminal: prints the title, the text and numbered buttons on the
// controlling terminal and reads the choice there.
class TtyRequesters : public RequesterBackend {
  public:
    LONG show(const RequesterView& view) override;
};

// Background use: logs every requester (at info) and answers by rule: the first
// preferred label that a button carries (in order of preference), else the
// rightmost button.
class AutoRequesters : public RequesterBackend {
  public:
    explicit AutoRequesters(std::vector<std::string> preferred = {})
        : preferred_(std::move(preferred)) {}
    LONG show(const RequesterView& view) override;

  private:
    std::vector<std::string> preferred_;
};

// Tests: records what was shown and answers from a queue (the rightmost button
// when the queue is empty).
class ScriptedRequesters : public RequesterBackend {
  public:
    LONG show(const RequesterView& view) override;
    void answer(LONG button);
    std::vector<RequesterView> shown();

  private:
    std::mutex lock_;
    std::deque<LONG> answers_;
    std::vector<RequesterView> shown_;
};

// Chooses the backend for every later requester (null: an automatic one).
void SetRequesterBackend(std::shared_ptr<RequesterBackend> backend);
