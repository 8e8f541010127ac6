#include "backend/listing_fetch.h"

#include <unordered_set>

ListingFetch FetchListing(const std::function<std::string(const std::string&)>& pageUrl,
                          const std::function<HttpResult(const HttpRequest&)>& run,
                          const cReplyText& reply, const std::string& bearerLine,
                          const std::string& folderId, ListingPageReader readPage) {
    ListingFetch fetch;
    std::unordered_set<std::string> tokensSeen;
    std::string token;
    do {
        HttpResult r = run(HttpRequest::get(pageUrl(token), {bearerLine}));
        if (!r.succeeded() || !r.answered()) {
            fetch.failure = classifyFailure(r, std::string_view(reply.c_str(), reply.received));
            fetch.items.clear();
            return fetch;
        }
        ListingPage page;
        std::string error;
        if (!readPage(std::string_view(reply.c_str(), reply.received), page, error)) {
            fetch.logLines.push_back("a listing page that is not a complete file list: " + error);
            fetch.failure = CloudFailure::Service;
            fetch.items.clear();
            return fetch;
        }
        fetch.leftOut.insert(fetch.leftOut.end(), page.skipped.begin(), page.skipped.end());
        for (DriveItem& item : page.items) fetch.items.push_back(std::move(item));
        token = page.nextPageToken;
        if (!token.empty() && !tokensSeen.insert(token).second) {
            fetch.logLines.push_back("the listing of folder '" + folderId +
                                     "' named the same next page twice; it is given up");
            fetch.failure = CloudFailure::Service;
            fetch.items.clear();
            return fetch;
        }
    } while (!token.empty());
    fetch.ok = true;
    return fetch;
}
