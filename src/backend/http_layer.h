#pragma once
// The HTTP request layer. A request is described by an HttpRequest and run by
// runRequest on the back-end's one libcurl handle; every run starts from a reset
// handle and an empty reply text, so nothing of one request carries over into
// the next. One request at a time, on the task process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class cBuffer;
class cCloudHandler;
class ContentSource;
typedef void CURL;

// The longest URL or header line sent. A longer one fails the request before
// anything is sent, so that nothing ever goes out cut short.
constexpr size_t kMaxRequestLine = 4095;

enum class HttpMethod { Get, Post, Patch, Put };

// Where the reply body goes.
struct ReplyTarget {
    enum Kind {
        Text,   // the back-end's reply text: NUL-terminated, grows up to its bound
        Memory, // capacity bytes of caller memory; a longer reply fails the request
        Buffer, // a cBuffer, written from its position on; a failed chunk fails the request
    };
    Kind kind = Text;
    uint8_t* memory = nullptr;
    uint32_t capacity = 0;
    cBuffer* buffer = nullptr;

    static ReplyTarget toMemory(uint8_t* destination, uint32_t capacity) {
        return {Memory, destination, capacity, nullptr};
    }
    static ReplyTarget toBuffer(cBuffer* buffer) { return {Buffer, nullptr, 0, buffer}; }
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Header lines, sent in this order after Host and Accept and before
    // Content-Length. "Name:" with no value removes a header libcurl would add.
    std::vector<std::string> headers;
    // Post and Patch: the body, sent as it is; a Post without a Content-Type
    // line goes as a form. Put without a source: the body (possibly empty).
    std::string body;
    // Put: length bytes of the source from offset on (the source must outlive
    // the request); Content-Length is the length.
    const ContentSource* source = nullptr;
    int64_t offset = 0;
    int64_t length = 0;
    ReplyTarget into;

    // The four shapes; the reply goes to the reply text unless into is changed.
    static HttpRequest get(std::string url, std::vector<std::string> headers) {
        return make(HttpMethod::Get, std::move(url), std::move(headers), {}, nullptr);
    }
    static HttpRequest post(std::string url, std::string body,
                            std::vector<std::string> headers = {}) {
        return make(HttpMethod::Post, std::move(url), std::move(headers), std::move(body), nullptr);
    }
    static HttpRequest patch(std::string url, std::string body, std::vector<std::string> headers) {
        return make(HttpMethod::Patch, std::move(url), std::move(headers), std::move(body),
                    nullptr);
    }
    // The bytes offset to offset + length - 1 of source.
    static HttpRequest put(std::string url, const ContentSource* source, int64_t offset,
                           int64_t length, std::vector<std::string> headers) {
        HttpRequest r = make(HttpMethod::Put, std::move(url), std::move(headers), {}, source);
        r.offset = offset;
        r.length = length;
        return r;
    }
    // A text body (an empty one for a status query).
    static HttpRequest putText(std::string url, std::string body,
                               std::vector<std::string> headers) {
        return make(HttpMethod::Put, std::move(url), std::move(headers), std::move(body), nullptr);
    }

  private:
    static HttpRequest make(HttpMethod method, std::string url, std::vector<std::string> headers,
                            std::string body, const ContentSource* source) {
        HttpRequest r;
        r.method = method;
        r.url = std::move(url);
        r.headers = std::move(headers);
        r.body = std::move(body);
        r.source = source;
        return r;
    }
};

struct HttpResult {
    bool completed = false; // the transfer ran to its end, whatever the status
    int curlCode = 0;       // libcurl's result code; 0 (CURLE_OK) when completed
    long status = 0;        // the reply's HTTP status; 0 when none arrived
    uint32_t received = 0;  // reply body bytes stored in the target
    // The header lines of the final reply ("Name: value\r\n" each), after its
    // status line.
    std::string headers;

    // Completed with a 2xx status.
    bool succeeded() const { return completed && status >= 200 && status < 300; }
    // Completed and brought a body: the least a reply must be to be read.
    bool answered() const { return completed && received > 0; }
};

// The value of the reply header name (any case), without surrounding blanks;
// "" when the reply has none.
std::string replyHeader(const HttpResult& result, const char* name);

// Runs request on h's handle and returns how it went. A request with a body that
// is refused (status 400 or above) closes the handle's connections. Empties h.reply first,
// whatever the target; when the target is Text the reply body then lands there.
// A request that cannot be sent (no handle, a line over kMaxRequestLine, a Put
// whose range lies outside its source) returns at once with completed false and
// a libcurl code. A source that fails to read fails the transfer.
HttpResult runRequest(cCloudHandler& h, const HttpRequest& request);

// The back-end's libcurl easy handle, and the settings every request re-applies
// after resetting it. get() is null when libcurl could not make a handle; every
// request then fails.
class HttpHandle {
  public:
    HttpHandle();
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;
    ~HttpHandle();

    CURL* get() const { return curl_; }
    // Adds the certificate authority in file to the default trust store for
    // every later request (verification of peer and host name stays on); an
    // empty file adds none.
    void setExtraCaFile(std::string file) { caFile_ = std::move(file); }
    // Resets every option to libcurl's default, then re-applies the handle's
    // own settings (the extra certificate authority).
    void reset();
    // Closes every connection the handle keeps open: the next request connects
    // afresh.
    void closeConnections();

  private:
    CURL* curl_;
    std::string caFile_;
};
