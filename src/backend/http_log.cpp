#include "backend/http_log.h"

#include "base/log.h"

#include <cstring>
#include <mutex>

namespace {
struct FailureRecord {
    std::mutex lock;
    std::string last;
};

FailureRecord& failures() {
    static FailureRecord record;
    return record;
}

void recordFailure(const std::string& text) {
    std::lock_guard<std::mutex> guard(failures().lock);
    failures().last = text;
}

std::string methodOf(CURL* curl) {
    char* method = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_METHOD, &method);
    return method != nullptr ? method : "?";
}

std::string pathOf(CURL* curl) {
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return PathOfUrl(url != nullptr ? url : "");
}

} // namespace

std::string PathOfUrl(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : url.find('/', start + 3);
    if (start == std::string::npos) return "/";
    size_t end = url.find_first_of("?#", start);
    std::string path = url.substr(start, end == std::string::npos ? end : end - start);
    return path.empty() ? "/" : path;
}

CURLcode PerformAndLog(CURL* curl, curl_xferinfo_callback inner, void* innerData,
                       const std::function<bool(CURLcode)>& endedByOwner) {
    bool watch = inner != nullptr;
    if (watch) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, inner);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, innerData);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode code = curl_easy_perform(curl);
    if (watch) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string request = methodOf(curl) + " " + pathOf(curl);
    if (code != CURLE_OK) {
        // A request its owner ended (a read-ahead dropped at a seek, a caller
        // that gave up) did not fail; an owner that ends one for a fault
        // logs the fault itself.
        if (endedByOwner && endedByOwner(code)) {
            LogDebug("HTTP %s ended by its owner", request.c_str());
            return code;
        }
        recordFailure(request + ": " + curl_easy_strerror(code));
        LogWarning("HTTP %s failed: %s", request.c_str(), curl_easy_strerror(code));
        return code;
    }
    if (status >= 400) recordFailure(request + ": " + std::to_string(status));
    if (status >= 500 || status == 429) LogWarning("HTTP %s answered %ld", request.c_str(), status);
    if (LogEnabled(LogLevel::Debug)) {
        curl_off_t down = 0, up = 0, micros = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &micros);
        LogDebug("HTTP %s %ld, %lld bytes, %lld ms", request.c_str(), status,
                 static_cast<long long>(down + up), static_cast<long long>(micros / 1000));
    }
    return code;
}

std::string LastFailedRequest() {
    std::lock_guard<std::mutex> guard(failures().lock);
    return failures().last;
}
