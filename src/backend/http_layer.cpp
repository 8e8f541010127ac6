#include "backend/http_layer.h"

#include "backend/cloud_handler.h"
#include "backend/content_source.h"
#include "backend/http_log.h"
#include "backend/server_numbers.h"
#include "backend/stall_watch.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {
// The status line and header lines of the reply as they arrive; an interim 1xx
// reply's are replaced by the final reply's.
struct ReplyHead {
    long status = 0;
    HeaderLines* headers;
};

// The reply side of one attempt: its target and the bytes stored so far. Lives
// on the attempt's stack; libcurl gets it as the write data.
struct ReplySink {
    const ReplyHead* head;
    ReplyTarget target;
    cReplyText* text;
    uint32_t received = 0;
    int64_t taken = 0;            // Sink: body bytes appended by this attempt
    bool consumerStopped = false; // the consumer ended the transfer
    bool tooLong = false;
};

size_t receive(char* data, size_t size, size_t nmemb, void* user) {
    auto& sink = *static_cast<ReplySink*>(user);
    size_t n = size * nmemb;
    const ReplyTarget& t = sink.target;
    bool success = sink.head->status >= 200 && sink.head->status < 300;
    if (!success && t.kind != ReplyTarget::Text) {
        // An error reply is text for the retry policy and the caller, never
        // content; what passes the reply text's bound is dropped.
        sink.text->append(data, n);
        sink.received += static_cast<uint32_t>(n);
        return n;
    }
    switch (t.kind) {
    case ReplyTarget::Text:
        if (!sink.text->append(data, n)) return 0;
        break;
    case ReplyTarget::Memory:
        if (sink.received + static_cast<uint64_t>(n) > t.capacity) {
            sink.tooLong = true;
            return 0;
        }
        std::memcpy(t.memory + sink.received, data, n);
        break;
    case ReplyTarget::Sink:
        if (t.limit > 0 && sink.taken + static_cast<int64_t>(n) > t.limit) {
            sink.tooLong = true;
            return 0;
        }
        if (!t.sink->append(data, n)) return 0;
        sink.taken += static_cast<int64_t>(n);
        break;
    case ReplyTarget::Consumer:
        if (!t.consumer(data, n, sink.head->status, *sink.head->headers)) {
            sink.consumerStopped = true;
            return 0;
        }
        break;
    }
    sink.received += static_cast<uint32_t>(n);
    return n;
}

// The body side of a Put: the bytes next to end - 1 of source.
struct BodyReader {
    const ContentSource* source;
    int64_t next;
    int64_t end;
};

size_t sendBody(char* dest, size_t size, size_t nmemb, void* user) {
    auto& body = *static_cast<BodyReader*>(user);
    size_t want = size * nmemb;
    if (static_cast<int64_t>(want) > body.end - body.next)
        want = static_cast<size_t>(body.end - body.next);
    if (want == 0) return 0;
    int64_t got = body.source->readAt(body.next, dest, want);
    // A source that ends early or cannot be read must not send a short body.
    if (got <= 0) return CURL_READFUNC_ABORT;
    body.next += got;
    return static_cast<size_t>(got);
}

// Keeps the status and header lines of the final reply: a status line starts
// the list afresh, so the headers of an interim or redirect reply do not stay.
size_t receiveHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto& head = *static_cast<ReplyHead*>(user);
    auto& headers = *head.headers;
    size_t n = size * nmemb;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        headers.clear();
        head.status = statusOfLine(line);
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = foldAsciiLetter(c);
    size_t a = line.find_first_not_of(" \t", colon + 1);
    size_t b = line.find_last_not_of(" \t");
    headers.emplace_back(name, a == std::string::npos || b < a ? "" : line.substr(a, b - a + 1));
    return n;
}

// Seconds a Retry-After value asks for (a number or an HTTP date), at most
// kLongestRetryAfter; negative when the value is neither.
double retryAfterSeconds(const std::string& value) {
    if (value.empty()) return -1;
    if (std::optional<double> seconds = retryAfterDelaySeconds(value)) return *seconds;
    time_t when = curl_getdate(value.c_str(), nullptr);
    if (when < 0) return -1;
    // A date far ahead asks no longer than a number could.
    double left = std::difftime(when, std::time(nullptr));
    return left <= 0 ? 0 : left < kLongestRetryAfter ? left : kLongestRetryAfter;
}

// The stall limit: ends an attempt that neither sends nor receives a byte for
// longer than the limit. libcurl calls it at least once a second.
// It also ends an attempt whose caller has cancelled the request.
// libcurl's progress callback: the stall limit and the caller's cancel.
struct WatchedAttempt {
    RetryEnvironment* clock;
    StallWatch watch;
    const std::function<void(int64_t)>* sending;
};

int watchProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& w = *static_cast<WatchedAttempt*>(user);
    if (*w.sending) (*w.sending)(static_cast<int64_t>(sent));
    return w.watch.keepGoing(w.clock->now(), received, sent) ? 0 : 1;
}

// The first "reason" member of an error reply, or "".
std::string errorReason(const char* text) {
    const char* found = std::strstr(text, "\"reason\"");
    if (found == nullptr) return "";
    const char* open = std::strchr(found + 8, '"');
    if (open == nullptr) return "";
    const char* close = std::strchr(open + 1, '"');
    return close == nullptr ? "" : std::string(open + 1, close);
}

// The request line for the log: method and path, without the query (which may
// hold a key) and without the host.
std::string describe(const HttpRequest& request) {
    static const char* const names[] = {"GET", "POST", "PATCH", "PUT", "DELETE"};
    return std::string(names[static_cast<int>(request.method)]) + " " + PathOfUrl(request.url);
}

CURLcode addCaFile(CURL*, void* sslContext, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (X509_STORE_load_locations(store, static_cast<const std::string*>(file)->c_str(), nullptr) !=
        1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// The request's header lines as a libcurl list, freed with the object.
class HeaderList {
  public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    // CURLE_OK, or the code for a line over kMaxRequestLine or a list that
    // cannot grow.
    CURLcode build(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line.size() > kMaxRequestLine) return CURLE_BAD_FUNCTION_ARGUMENT;
            curl_slist* grown = curl_slist_append(list_, line.c_str());
            if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
            list_ = grown;
        }
        return CURLE_OK;
    }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// The method and its body options; the pointers stay valid while request and
// body live.
void setMethod(CURL* curl, const HttpRequest& request, BodyReader& body) {
    switch (request.method) {
    case HttpMethod::Get:
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case HttpMethod::Patch:
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
        [[fallthrough]];
    case HttpMethod::Post:
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        break;
    case HttpMethod::Put:
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, sendBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &body);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(body.end - body.next));
        break;
    }
}
} // namespace

void StartHttpLibrary() {
    curl_global_init(CURL_GLOBAL_ALL);
}

void StopHttpLibrary() {
    curl_global_cleanup();
}

const char* HttpLibraryVersion() {
    return curl_version();
}

HttpHandle::HttpHandle(HttpSettings settings)
    : curl_(curl_easy_init()), settings_(std::move(settings)) {}

HttpHandle::~HttpHandle() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

void HttpHandle::reset() {
    if (curl_ == nullptr) return;
    curl_easy_reset(curl_);
    // Requests go over http and https only, whatever a link names.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!settings_.caFile.empty()) {
        curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
        curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &settings_.caFile);
    }
    if (settings_.transferBufferBytes > 0) {
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, settings_.transferBufferBytes);
        curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, settings_.transferBufferBytes);
    }
    // Threads other than the task process make requests: no signals for time-outs.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
}

std::unique_ptr<HttpHandle> HandlePool::take(const HttpSettings& settings) {
    std::unique_ptr<HttpHandle> handle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!idle_.empty()) {
            handle = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!handle) return std::make_unique<HttpHandle>(settings);
    handle->setSettings(settings);
    return handle;
}

void HandlePool::give(std::unique_ptr<HttpHandle> handle) {
    if (!handle) return;
    // An idle handle does not hold its pool (the pool holds it).
    HttpSettings settings = handle->settings();
    settings.handles.reset();
    handle->setSettings(std::move(settings));
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() < keep_) idle_.push_back(std::move(handle));
}

void HttpHandle::closeConnections() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = curl_easy_init();
}

namespace {
// What one attempt brought: the result for the caller, the outcome for the policy.
struct Attempt {
    HttpResult result;
    AttemptOutcome outcome;
};

// CURLE_OK, or the code that keeps request from being sent at all.
CURLcode checkSendable(CURL* curl, const HttpRequest& request, HeaderList& headers,
                       const BodyReader& body) {
    if (curl == nullptr) return CURLE_FAILED_INIT;
    CURLcode built = headers.build(request.headers);
    if (built != CURLE_OK) return built;
    if (request.url.size() > kMaxRequestLine || body.next < 0 || body.end < body.next ||
        body.end > body.source->contentLength())
        return CURLE_BAD_FUNCTION_ARGUMENT;
    return CURLE_OK;
}

Attempt attemptOnce(HttpHandle& handle, cReplyText& reply, const HttpRequest& request,
                    const TimeLimits& limits) {
    Attempt a;
    reply.reset();
    CURL* curl = handle.get();
    HeaderList headers;
    TextSource text(request.body);
    BodyReader body{&text, 0, text.contentLength()};
    if (request.source != nullptr)
        body = {request.source, request.offset, request.offset + request.length};
    CURLcode sendable = checkSendable(curl, request, headers, body);
    if (sendable != CURLE_OK) {
        a.result.curlCode = a.outcome.curlCode = sendable;
        return a;
    }
    ReplyHead head{0, &a.result.headers};
    ReplySink sink{&head, request.into, &reply};
    RetryEnvironment& clock = handle.environment();
    WatchedAttempt watched{&clock, StallWatch(limits.stallSeconds, clock.now(), &request.cancelled),
                           &request.sending};
    // The handle's options point into request, headers, sink and watch only
    // while this attempt runs; the next attempt resets them before it sets its own.
    handle.reset();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connectSeconds * 1000));
    setMethod(curl, request, body);
    if (headers.get() != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    // A consumer that stops a transfer, a sink's reply past its limit, and a
    // cancel end it on purpose: the consumer, or the sink's caller (which sees
    // tooLong), logs the fault it stops for.
    CURLcode code = PerformAndLog(curl, watchProgress, &watched, [&](CURLcode c) {
        return (c == CURLE_WRITE_ERROR && sink.consumerStopped) ||
               (c == CURLE_WRITE_ERROR && sink.tooLong && sink.target.kind == ReplyTarget::Sink) ||
               (c == CURLE_ABORTED_BY_CALLBACK && !watched.watch.stalled());
    });
    HttpResult& r = a.result;
    r.completed = code == CURLE_OK;
    r.curlCode = code;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    r.received = sink.received;
    r.tooLong = sink.tooLong;
    r.stalled = watched.watch.stalled();
    // A refused request may have been answered before its body was taken: the
    // connection is then out of step, and the next request goes on a new one.
    if (request.method != HttpMethod::Get && r.completed && r.status >= 400)
        handle.closeConnections();
    a.outcome.curlCode = code;
    a.outcome.status = r.completed ? r.status : 0;
    a.outcome.stalled = watched.watch.stalled();
    if (r.completed && r.status >= 400) a.outcome.errorReason = errorReason(reply.c_str());
    a.outcome.retryAfterSeconds = retryAfterSeconds(r.header("retry-after"));
    return a;
}

bool carriesBearer(const HttpRequest& request) {
    for (const std::string& line : request.headers)
        if (line.rfind(kBearerPrefix, 0) == 0) return true;
    return false;
}
} // namespace

HttpResult runRequestOn(HttpHandle& handle, cReplyText& reply, const HttpRequest& request) {
    HttpRequest current = request;
    // Where each attempt starts: the sink's length as the caller left it.
    ContentSink* sink = request.into.kind == ReplyTarget::Sink ? request.into.sink : nullptr;
    int64_t receiveFrom = sink != nullptr ? sink->sinkLength() : 0;
    Attempt last;
    // While the servers are known to be down, one short attempt: it fails at
    // once, or its reply brings the volume back.
    ServerReach* reach = handle.settings().reach.get();
    RetrySettings retry = handle.settings().retry;
    TimeLimits limits = handle.settings().limits;
    if (reach != nullptr && reach->offline()) {
        retry.tries = 1;
        limits.connectSeconds =
            std::min(limits.connectSeconds, reach->limits().offlineConnectSeconds);
        limits.stallSeconds = std::min(limits.stallSeconds, reach->limits().offlineStallSeconds);
    }
    RetryHooks hooks;
    hooks.what = describe(request);
    hooks.idempotent = request.idempotent;
    hooks.cancelled = request.cancelled;
    hooks.attempt = [&] {
        if (sink != nullptr && sink->sinkLength() != receiveFrom && !sink->cutTo(receiveFrom)) {
            // What a cut attempt left cannot be taken back: nothing more is tried.
            last = Attempt{};
            last.result.curlCode = CURLE_WRITE_ERROR;
            last.outcome.curlCode = CURLE_WRITE_ERROR;
            return last.outcome;
        }
        last = attemptOnce(handle, reply, current, limits);
        if (reach != nullptr) reach->record(last.outcome);
        return last.outcome;
    };
    if (reach != nullptr) hooks.stopRepeats = [reach] { return reach->offline(); };
    if (handle.renewal() && carriesBearer(request)) {
        hooks.renew = [&] {
            std::string line = handle.renewal()();
            if (line.empty()) return false;
            for (std::string& header : current.headers)
                if (header.rfind(kBearerPrefix, 0) == 0) header = line;
            return true;
        };
    }
    if (request.beforeRepeat) {
        hooks.beforeRepeat = [&](bool mayHaveTakenEffect) {
            return current.beforeRepeat(current, mayHaveTakenEffect);
        };
    }
    RetryReport report = RunWithRetries(retry, handle.environment(), hooks);
    last.result.attempts = report.attempts;
    last.result.failure = report.last.reason;
    return last.result;
}

HttpResult runRequest(cCloudHandler& h, const HttpRequest& request) {
    // A read ends when its caller gives up; a change goes on (it may already be
    // taking effect, and its caller learns the outcome at its next look).
    if (request.method != HttpMethod::Get || h.caller == nullptr)
        return runRequestOn(h.http, h.reply, request);
    HttpRequest breakable = request;
    breakable.cancelled = [&h, own = request.cancelled] {
        return (own && own()) || h.callerGaveUp();
    };
    return runRequestOn(h.http, h.reply, breakable);
}
