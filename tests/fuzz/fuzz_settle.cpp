// Fuzz target: a listing page taken into the node tree. Every folder is listed
// with the same reply text, so a folder that the page names lists itself, and
// the folders above it, as its own children; a walk three folders deep must
// find every folder it stands on still in the pool, and each folder's children
// must name no folder on the way to it.
#include "backend/listing_page.h"
#include "support/parse_backend.h"
#include "volume/node_tree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int kDeepest = 3;
constexpr size_t kFoldersPerLevel = 4;

class OnePageBackend : public TestBackendForParse {
  public:
    explicit OnePageBackend(std::string_view text) : text_(text) {}
    bool listFolder(const cString& folderId) override {
        ListingPage page;
        std::string error;
        if (!readListingPage(text_, page, error)) return false;
        for (const DriveItem& item : page.items) {
            auto node = std::make_unique<CloudNode>();
            fillNode(*this, item, node.get());
            node->parentId = folderId.sameText("root") ? "" : folderId.c_str();
            if (!appendNode(node.get())) return false;
            node.release();
        }
        return true;
    }

  private:
    std::string_view text_;
};

void walk(OnePageBackend& h, CloudNode* folder, std::vector<std::string>& above, int depth) {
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
    OnePageBackend h(std::string_view(reinterpret_cast<const char*>(data), size));
    h.logSink = [](const std::string&) {};
    std::vector<std::string> above;
    walk(h, &h.rootNode, above, 0);
    return 0;
}
