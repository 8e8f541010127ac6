// Fuzz target: a listing reply as the volume takes it from a server. A
// scripted server answers every request of a signed-in back-end with the
// input's bytes, so every folder lists that same page: the whole path runs
// (the request, every page of the fetch, each entry read or left out with its
// log line, the nodes settled into the tree), and a folder the page names lists
// itself and the folders above it as its own children. A walk three folders
// deep must find every folder it stands on still live, and no folder's
// children may name a folder on the way to it.
#include "backend/google_drive_handler.h"
#include "base/log.h"
#include "support/scripted_server.h"
#include "volume/node_tree.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
constexpr int kDeepest = 3;
constexpr size_t kFoldersPerLevel = 4;

std::mutex replyLock;
std::string replyText; // guarded by replyLock

ScriptedServer& server() {
    static ScriptedServer s([](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(replyLock);
        res.set_content(replyText, "application/json");
    });
    return s;
}

void walk(cGoogleDriveHandler& h, CloudNode* folder, std::vector<std::string>& above, int depth) {
    ensureListed(h, folder);
    if (!h.isLiveNode(folder)) __builtin_trap();
    std::vector<std::string> folders;
    for (CloudNode* child = firstChild(h, folder); child != nullptr;
         child = nextSibling(h, child)) {
        for (const std::string& id : above)
            if (id == child->id.c_str()) __builtin_trap();
        if (child->isFolder && folders.size() < kFoldersPerLevel)
            folders.emplace_back(child->id.c_str());
    }
    if (depth >= kDeepest) return;
    for (const std::string& id : folders) {
        CloudNode* next = nodeWithId(h, cString(id.c_str()));
        if (next == nullptr || !next->isFolder) continue;
        above.push_back(id);
        walk(h, next, above, depth + 1);
        above.pop_back();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (SetLogThreshold(LogLevel::Error), true);
    (void)quiet;
    {
        std::lock_guard<std::mutex> guard(replyLock);
        replyText.assign(reinterpret_cast<const char*>(data), size);
    }
    InstallationConfig config;
    config.apiHost = config.accountsHost = server().baseUrl();
    config.apiKey = "test-key";
    cGoogleDriveHandler h(config);
    h.init();
    h.authorised = true;
    h.expiry = INT64_MAX;
    h.logSink = [](const std::string&) {};
    std::vector<std::string> above;
    walk(h, &h.rootNode, above, 0);
    return 0;
}
