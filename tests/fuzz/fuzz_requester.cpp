// Fuzz target: server text shown in requesters. The input's first line is a
// message for showMessage; every further line is the label of one export link of
// a document, read through the read operation with the input's last byte as the
// button pressed. Every text must be shown as it is, one button per link, and the
// button pressed must export its own link.
#include "platform/requester.h"
#include "support/file_reading.h"
#include "support/parse_backend.h"
#include "volume/lock_rules.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {
// Records the link each export asks for; every export fails.
class ExportRecorder : public TestBackendForParse {
  public:
    bool downloadExport(const cString& url, CloudNode*, ContentSink&) override {
        exported.push_back(url.c_str());
        return false;
    }
    std::vector<std::string> exported;
};

void check(bool holds) {
    if (!holds) std::abort();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// What a cString keeps of a text: the bytes before its first zero byte.
std::string asCString(const std::string& text) {
    return text.substr(0, text.find('\0'));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts = lines(input);
    auto scripted = std::make_shared<ScriptedRequesters>();
    SetRequesterBackend(scripted);
    ExportRecorder h;

    std::string message = asCString(parts[0]);
    h.showMessage(message.c_str());
    check(scripted->shown().size() == 1);
    check(scripted->shown()[0].text == message);
    check(scripted->shown()[0].title == "Error");
    check(scripted->shown()[0].buttons == std::vector<std::string>{"Ok"});

    std::vector<std::string> labels;
    auto* node = new CloudNode(); // the pool owns it from here
    h.appendNode(node);
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string link = asCString("https://docs.example/export?exportFormat=" + parts[i]);
        node->exportLinks.add(link.c_str());
        labels.push_back(link.substr(link.find("exportFormat=") + 13));
    }
    if (labels.empty()) return 0;
    auto handle = std::make_unique<cBuffer>();
    handle->mode = HANDLE_EXPORT;
    handle->lock = newLock(h, node, SHARED_LOCK);
    check(handle->lock != nullptr && node->handles.add(handle.get()));
    cBuffer* open = handle.release(); // the node owns it from here
    h.liveHandles.insert(open);       // as the open operation registers it

    LONG pressed = size > 0 ? static_cast<LONG>(data[size - 1] % (labels.size() + 1)) : 0;
    scripted->answer(pressed);
    TaskCommand cmd;
    uint8_t buffer[16];
    cmd.arg1 = reinterpret_cast<intptr_t>(open);
    cmd.arg2 = reinterpret_cast<intptr_t>(buffer);
    cmd.arg3 = sizeof buffer;
    volumeRead(h, cmd);
    check(cmd.result == -1); // every export fails here
    check(open->size == 0 && open->position == 0);
    check(h.exported.size() == 1);
    size_t expected = ButtonIndex(pressed, labels.size());
    check(h.exported[0] == node->exportLinks[static_cast<uint32_t>(expected)].c_str());
    if (labels.size() > 1) {
        check(scripted->shown().size() == 2);
        check(scripted->shown()[1].buttons == labels);
    }
    SetRequesterBackend(nullptr);
    return 0;
}
