#pragma once
// The log of HTTP requests: at debug one line per request (method, path,
// status, bytes, milliseconds), a warning for a request that failed or was
// refused by the server (5xx, 429). The progress of a transfer is its owner's to
// log (backend/transfer_progress.h). A line never holds the query, a header or a body, so no key,
// token or code can reach the log.
#include <curl/curl.h>
#include <functional>
#include <string>

// Performs the transfer set up on curl (as curl_easy_perform) and logs it.
// inner, when given, is the caller's own progress function (libcurl's
// XFERINFOFUNCTION, with innerData): non-zero from it ends the transfer.
// endedByOwner, when given, tells a transfer that its owner ended on purpose
// (logged at debug only) from one that failed.
CURLcode PerformAndLog(CURL* curl, curl_xferinfo_callback inner = nullptr,
                       void* innerData = nullptr,
                       const std::function<bool(CURLcode)>& endedByOwner = nullptr);
// "GET /drive/v2/about: 403" or "...: <transfer failure>" for the last request
// (of any thread) that failed or was answered with an error status, or "".
std::string LastFailedRequest();
// The path of a URL: no scheme, host, query or fragment ("/" when empty).
std::string PathOfUrl(const std::string& url);
