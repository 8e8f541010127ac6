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

// Scheme, host and port of a URL as libcurl reads it (letters folded, the
// port filled in from the scheme when the URL names none).
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
    std::string text() const { return scheme + "://" + host + ":" + port; }
};

// One part of url as libcurl reads it, or "" when there is none.
std::string urlPart(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return "";
    std::unique_ptr<char, PartDeleter> part(raw);
    std::string text = raw;
    for (char& c : text) c = foldAsciiLetter(c);
    return text;
}

bool readOrigin(const std::string& url, Origin& out) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    out.scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    out.host = urlPart(parsed.get(), CURLUPART_HOST);
    out.port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return !out.scheme.empty() && !out.host.empty();
}

bool isServiceDownloadHost(const std::string& host) {
    for (std::string listed : kServiceDownloadHosts) {
        if (listed[0] != '.' && host == listed) return true;
        if (listed[0] == '.' && host.size() > listed.size() &&
            host.compare(host.size() - listed.size(), listed.size(), listed) == 0)
            return true;
    }
    return false;
}
} // namespace

bool tokenMayGoTo(const std::string& url, const std::string& apiHost, std::string& why) {
    // libcurl reads the URL here as it does when it sends the request, so the
    // host judged is the host reached.
    Origin link, api;
    if (!readOrigin(url, link)) {
        why = "the link '" + url + "' is not a URL with a host";
        return false;
    }
    if (!readOrigin(apiHost, api)) {
        why = "the API host is not a URL";
        return false;
    }
    if (link == api) return true;
    if (api.scheme == "https" && link.scheme == "https" && link.port == "443" &&
        isServiceDownloadHost(link.host))
        return true;
    why = "the link goes to " + link.text() + ": the access token goes only to the API host " +
          api.text() + (api.scheme == "https" ? " and the service's download hosts" : "");
    return false;
}
