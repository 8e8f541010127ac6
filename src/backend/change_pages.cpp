/*
 * Follows the feed from token to token through the caller's fetch and gathers the pages. When
 * fetch fails, the pages so far are returned with `ok` still false, and NextChangeToken() then
 * gives the token of the page that failed.
 */
#include "backend/change_pages.h"

#include <unordered_set>

ChangeRead ReadChangePages(const std::string& token, const ChangePageFetch& fetch) {
    ChangeRead read;
    // The starting token counts as seen: if A leads to B and B back to A, the read ends with two
    // pages.
    std::unordered_set<std::string> seen{token};
    std::string next = token;
    for (;;) {
        ChangePage page;
        if (!fetch(next, page, read.failure, read.why)) return read;
        read.leftOut.insert(read.leftOut.end(), page.skipped.begin(), page.skipped.end());
        // Copied first, because the page is moved away on the next line.
        std::string following = page.nextPageToken;
        read.pages.push_back(std::move(page));
        if (following.empty()) break;
        if (!seen.insert(following).second) {
            read.logLines.push_back(
                "the drive's change feed named the same page twice; the poll stops there");
            break;
        }
        next = following;
    }
    read.ok = true;
    read.failure = CloudFailure::None;
    return read;
}

std::string NextChangeToken(const ChangeRead& read) {
    if (read.pages.empty()) return "";
    const ChangePage& last = read.pages.back();
    return last.nextPageToken.empty() ? last.newStartPageToken : last.nextPageToken;
}
