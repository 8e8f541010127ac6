// Fuzz target: a listing page taken into the node tree. Every folder is listed
// with the same reply text, so a folder that the page names lists itself, and
// the folders above it, as its own children; a walk three folders deep must
// find every folder it stands on still in the pool, and each folder's children
// must name no folder on the way to it.
#include "backend/listing_page.h"
#include "fuzz/listed_tree_walk.h"
#include "support/parse_backend.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OnePageBackend h(std::string_view(reinterpret_cast<const char*>(data), size));
    h.logSink = [](const std::string&) {};
    WalkListedTree(h);
    return 0;
}
