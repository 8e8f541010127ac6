#include "backend/http_log.h"

#include "backend/transfer_progress.h"
#include "base/log.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace {
// The request being performed. Only an upload made in one request logs its
// progress here: a download request is a part of a transfer (a read-ahead
// window, a piece of a fetch) and a resumable session's chunk is a part of its
// upload, and those transfers log their own (backend/transfer_progress.h).
struct Transfer {
    CURL* curl;
    curl_xferinfo_callback inner;
    void* innerData;
    bool lines; // progress lines wanted
    std::optional<TransferProgress> progress;
};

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

int onProgress(void* data, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal,
               curl_off_t upNow) {
    auto* t = static_cast<Transfer*>(data);
    if (t->inner != nullptr && t->inner(t->innerData, downTotal, downNow, upTotal, upNow) != 0)
        return 1;
    if (!t->lines || upTotal < kProgressFrom) return 0;
    if (!t->progress) {
        char* url = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
        if (url != nullptr && std::strstr(url, "upload_id=") != nullptr) {
            t->lines = false; // a chunk of a resumable session
            return 0;
        }
        t->progress.emplace("HTTP " + methodOf(t->curl) + " " + pathOf(t->curl), upTotal);
    }
    t->progress->reached(upNow);
    return 0;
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
    Transfer transfer{curl, inner, innerData, LogEnabled(LogLevel::Info), std::nullopt};
    bool watch = transfer.lines || inner != nullptr;
    if (watch) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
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
