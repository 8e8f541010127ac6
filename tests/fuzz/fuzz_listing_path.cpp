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
#include "fuzz/listed_tree_walk.h"
#include "support/scripted_server.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace {
std::mutex replyLock;
std::string replyText; // guarded by replyLock

ScriptedServer& server() {
    static ScriptedServer s([](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> guard(replyLock);
        res.set_content(replyText, "application/json");
    });
    return s;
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
    WalkListedTree(h);
    return 0;
}
