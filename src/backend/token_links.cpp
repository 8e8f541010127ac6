#include "backend/token_links.h"

#include "base/ascii.h"

#include <curl/curl.h>
#include <memory>

namespace {
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
    void operator()(char* part) const { curl_free(part); }
};

// One part of url as libcurl reads it, or "" when there is none.
std::string urlPart(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK) return "";
    std::unique_ptr<char, PartDeleter> part(raw);
    std::string text = raw;
    for (char& c : text) c = foldAsciiLetter(c);
    return text;
}
} // namespace

bool tokenMayGoTo(const std::string& url, std::string& why) {
    // libcurl reads the URL here as it does when it sends the request, so the
    // host judged is the host reached.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (parsed == nullptr ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        why = "the link is not a URL";
        return false;
    }
    std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    std::string host = urlPart(parsed.get(), CURLUPART_HOST);
    if (scheme == "https" && !host.empty()) return true;
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]"))
        return true;
    why = "the link goes to " + scheme + "://" + host +
          ": the access token goes only over https, or over http to 127.0.0.1";
    return false;
}
