#include "backend/http_layer.h"

#include "backend/buffer.h"
#include "backend/cloud_handler.h"
#include "backend/http_log.h"

#include <cstring>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

namespace {
// The reply side of one request: its target and the bytes stored so far. Lives
// on runRequest's stack; libcurl gets it as the write data.
struct ReplySink {
    ReplyTarget target;
    cReplyText* text;
    uint32_t received = 0;
};

size_t receive(char* data, size_t size, size_t nmemb, void* user) {
    auto& sink = *static_cast<ReplySink*>(user);
    size_t n = size * nmemb;
    const ReplyTarget& t = sink.target;
    switch (t.kind) {
    case ReplyTarget::Text:
        if (!sink.text->append(data, n)) return 0;
        break;
    case ReplyTarget::Memory:
        if (sink.received + static_cast<uint64_t>(n) > t.capacity) return 0;
        std::memcpy(t.memory + sink.received, data, n);
        break;
    case ReplyTarget::Buffer:
        if (!t.buffer->write(data, static_cast<uint32_t>(n))) return 0;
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

// Keeps the header lines of the final reply: a new status line (after an
// interim 1xx reply) starts them afresh.
size_t receiveHeader(char* data, size_t size, size_t nmemb, void* user) {
    auto& lines = *static_cast<std::string*>(user);
    size_t n = size * nmemb;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
        lines.clear();
    else
        lines.append(data, n);
    return n;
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

std::string replyHeader(const HttpResult& result, const char* name) {
    size_t length = std::strlen(name);
    size_t start = 0;
    const std::string& lines = result.headers;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(start, end - start);
        start = end + 1;
        if (line.size() <= length || line[length] != ':' ||
            strncasecmp(line.c_str(), name, length) != 0)
            continue;
        size_t a = line.find_first_not_of(" \t", length + 1);
        size_t b = line.find_last_not_of(" \t\r");
        return a == std::string::npos || b < a ? "" : line.substr(a, b - a + 1);
    }
    return "";
}

HttpHandle::HttpHandle() : curl_(curl_easy_init()) {}

HttpHandle::~HttpHandle() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

void HttpHandle::reset() {
    if (curl_ == nullptr) return;
    curl_easy_reset(curl_);
    if (!caFile_.empty()) {
        curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
        curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &caFile_);
    }
}

void HttpHandle::closeConnections() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = curl_easy_init();
}

HttpResult runRequest(cCloudHandler& h, const HttpRequest& request) {
    HttpResult result;
    h.reply.reset();
    CURL* curl = h.http.get();
    if (curl == nullptr) {
        result.curlCode = CURLE_FAILED_INIT;
        return result;
    }
    HeaderList headers;
    CURLcode built = headers.build(request.headers);
    TextSource text(request.body);
    BodyReader body{&text, 0, text.contentLength()};
    if (request.source != nullptr)
        body = {request.source, request.offset, request.offset + request.length};
    if (built == CURLE_OK && (request.url.size() > kMaxRequestLine || body.next < 0 ||
                              body.end < body.next || body.end > body.source->contentLength()))
        built = CURLE_BAD_FUNCTION_ARGUMENT;
    if (built != CURLE_OK) {
        result.curlCode = built;
        return result;
    }

    ReplySink sink{request.into, &h.reply};
    // The handle's options point into request, headers and sink only while this
    // request runs; the next request resets them before it sets its own.
    h.http.reset();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    setMethod(curl, request, body);
    if (headers.get() != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = PerformAndLog(curl);
    result.completed = code == CURLE_OK;
    result.curlCode = code;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.received = sink.received;
    // A refused request may have been answered before its body was taken: the
    // connection is then out of step, and the next request goes on a new one.
    if (request.method != HttpMethod::Get && result.status >= 400) h.http.closeConnections();
    return result;
}
