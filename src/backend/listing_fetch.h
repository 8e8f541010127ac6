#pragma once
// Fetching a folder's whole listing, page after page, as file resources: on the
// task process's handle, or on a network worker's beside it. The caller applies
// the items to the node pool afterwards, on the task process.
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"
#include "backend/listing_page.h"
#include "backend/reply_text.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct ListingFetch {
    bool ok = false;
    CloudFailure failure = CloudFailure::None; // when not ok
    std::vector<DriveItem> items;              // every page's, in the drive's order
    std::vector<std::string> logLines;         // a page named twice, a page that is no list
    std::vector<std::string> leftOut;          // one text per entry left out (ListingPage::skipped)
};

// Fetches every page: pageUrl(token) is the address of the page of token ("" for
// the first), run sends a request and leaves the reply text in reply. A failed
// page, a reply that is not a complete file list, or a next page named twice
// ends the fetch (not ok; the items of earlier pages are dropped). readPage
// reads each page (a file list; readDriveListPage for the shared drives).
using ListingPageReader = bool (*)(std::string_view, ListingPage&, std::string&);
ListingFetch FetchListing(const std::function<std::string(const std::string&)>& pageUrl,
                          const std::function<HttpResult(const HttpRequest&)>& run,
                          const cReplyText& reply, const std::string& bearerLine,
                          const std::string& folderId,
                          ListingPageReader readPage = readListingPage);

// A fetch running on a network worker, shared by the task process (which
// starts it and takes its result) and the worker (which fills it in).
struct ListingJob {
    std::mutex lock;
    bool finished = false; // guarded by lock
    ListingFetch result;   // guarded by lock; complete once finished
};
