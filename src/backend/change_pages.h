#pragma once
// Reading the change feed page after page, whatever fetches each page. Pure.
#include "backend/change_feed.h"
#include "backend/cloud_failure.h"

#include <functional>
#include <string>
#include <vector>

// What one read of the change feed brought: the pages read, in feed order, and
// whether it reached the feed's present (ok) or ended on a failure (the pages
// before the failure still count; the next read starts after the last of them).
struct ChangeRead {
    std::vector<ChangePage> pages;
    bool ok = false;
    CloudFailure failure = CloudFailure::None;
    std::string why;                   // a failure's text for the log, "" when ok
    std::vector<std::string> logLines; // what the read noticed on the way
    // One text per change whose entry is left out (ChangePage::skipped), in
    // feed order; the same entry may be named by several changes.
    std::vector<std::string> leftOut;
};

// Fetches the page of token into page; false with failure and why when it cannot.
using ChangePageFetch = std::function<bool(const std::string& token, ChangePage& page,
                                           CloudFailure& failure, std::string& why)>;

// Reads from token on, following each page's nextPageToken, until a page names
// the token to start from next time. A page token named twice ends the read
// (ok, what was read counts): a feed that loops cannot hold anything up.
ChangeRead ReadChangePages(const std::string& token, const ChangePageFetch& fetch);

// The token the next read starts from after read, or "" when read brought no
// page (the next read starts where this one did).
std::string NextChangeToken(const ChangeRead& read);
