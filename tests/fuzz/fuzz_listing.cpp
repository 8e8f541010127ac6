// Fuzz target: a listing page and a single file resource read from any reply
// text. An entry that is kept must hold what the volume relies on.
#include "backend/google_drive_handler.h"
#include "backend/listing_page.h"
#include "support/parse_backend.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ListingPage page;
    std::string error;
    if (readListingPage(text, page, error)) {
        if (page.items.size() + page.skipped.size() > size) __builtin_trap();
        for (const DriveItem& item : page.items) {
            if (item.id.empty() || item.title.empty() || item.fileSize < 0) __builtin_trap();
            if (std::memchr(item.title.data(), 0, item.title.size()) != nullptr) __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    static TestBackendForParse h;
    h.logSink = [](const std::string&) {};
    CloudNode node;
    if (parseItem(h, text, &node) && node.id.empty()) __builtin_trap();
    return 0;
}
