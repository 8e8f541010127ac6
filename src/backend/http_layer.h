#pragma once
// The HTTP request layer. A request is described by an HttpRequest and run by
// runRequest on the back-end's libcurl handle (the task process's), or by
// runRequestOn on a handle of its own (a transfer thread's). Every attempt starts
// from a reset handle and an empty reply text, so nothing of one request carries
// over into the next. Failed attempts are repeated as the retry policy says;
// each attempt is bounded by a connect time-out and a stall limit. A handle and
// its reply text serve one thread at a time.
#include "backend/retry_policy.h"
#include "backend/server_reach.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class cCloudHandler;
class ContentSink;
class ContentSource;
typedef void CURL;

// The longest URL or header line sent. A longer one fails the request before
// anything is sent, so that nothing ever goes out cut short.
constexpr size_t kMaxRequestLine = 4095;
// How the header line that carries the access token begins; a 401 renews the
// token and rewrites this line before the repeat.
constexpr const char* kBearerPrefix = "Authorization: Bearer ";

enum class HttpMethod { Get, Post, Patch, Put, Delete };

// A reply's header lines, names in lower case, in the order they came.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Takes a 2xx reply's body as it arrives, with the reply's status and headers;
// false ends the transfer (a write error, never repeated). Runs on the thread
// that runs the request.
using ReplyConsumer =
    std::function<bool(const char* data, size_t n, long status, const HeaderLines& headers)>;

// Where the reply body goes.
struct ReplyTarget {
    enum Kind {
        Text,     // the back-end's reply text: NUL-terminated, grows up to its bound
        Memory,   // capacity bytes of caller memory; a longer reply fails the request
        Sink,     // appended to a ContentSink, up to limit bytes of body (when not 0); a
                  // refused piece, or one that would pass limit, fails the request;
                  // each attempt starts again from the sink's length at the start
        Consumer, // handed to consumer as it arrives
    };
    Kind kind = Text;
    uint8_t* memory = nullptr;
    uint32_t capacity = 0;
    ContentSink* sink = nullptr;
    ReplyConsumer consumer;
    int64_t limit = 0; // Sink: the most body bytes taken (0: no bound)

    static ReplyTarget toMemory(uint8_t* destination, uint32_t capacity) {
        return {Memory, destination, capacity, nullptr, {}, 0};
    }
    static ReplyTarget toSink(ContentSink* sink, int64_t limit = 0) {
        return {Sink, nullptr, 0, sink, {}, limit};
    }
    static ReplyTarget toConsumer(ReplyConsumer consumer) {
        return {Consumer, nullptr, 0, nullptr, std::move(consumer), 0};
    }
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
    // False for a request that must not run twice once the server may have
    // acted on it (creating an entry, spending a one-time code); such a request
    // is repeated only after a failure that proves it was not acted on, or when
    // beforeRepeat has checked. Post requests start as false.
    bool idempotent = true;
    // Runs before each repeat and may change the request (a new range, a new
    // body range); false ends the retries with the last answer. A repeat
    // restores the receiving buffer's position first and sends the body again
    // from its start.
    std::function<bool(HttpRequest& request, bool mayHaveTakenEffect)> beforeRepeat;
    // True once the caller no longer wants the answer: the transfer ends within
    // about a second, waits between attempts end early, and nothing is repeated.
    // Called on the thread that runs the request.
    std::function<bool()> cancelled;
    // Told of the body bytes this attempt has sent so far, at least once a
    // second while it runs (also when nothing moves); may be null. Called on
    // the thread that runs the request.
    std::function<void(int64_t sent)> sending;

    // The shapes; the reply goes to the reply text unless into is changed.
    static HttpRequest get(std::string url, std::vector<std::string> headers) {
        return make(HttpMethod::Get, std::move(url), std::move(headers), {}, nullptr);
    }
    static HttpRequest post(std::string url, std::string body,
                            std::vector<std::string> headers = {}) {
        HttpRequest r =
            make(HttpMethod::Post, std::move(url), std::move(headers), std::move(body), nullptr);
        r.idempotent = false;
        return r;
    }
    static HttpRequest patch(std::string url, std::string body, std::vector<std::string> headers) {
        return make(HttpMethod::Patch, std::move(url), std::move(headers), std::move(body),
                    nullptr);
    }
    static HttpRequest remove(std::string url, std::vector<std::string> headers) {
        return make(HttpMethod::Delete, std::move(url), std::move(headers), {}, nullptr);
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
    // Reply body bytes stored: in the target for a 2xx reply; an error reply's
    // body always goes to the reply text, whatever the target.
    uint32_t received = 0;
    bool stalled = false; // the last attempt made no progress within the stall limit
    bool tooLong = false; // the reply went past the room of its target (Memory, Sink)
    int attempts = 0;     // attempts made, repeats included
    std::string failure;  // why the last attempt failed ("503 backendError"), or ""
    HeaderLines headers;  // of the last reply

    // The value of a reply header (name in lower case), or "".
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return "";
    }

    // Completed with a 2xx status.
    bool succeeded() const { return completed && status >= 200 && status < 300; }
    // Completed and brought a body: the least a reply must be to be read.
    bool answered() const { return completed && received > 0; }
};

// Time limits of one attempt.
struct TimeLimits {
    double connectSeconds = 30; // to open the connection
    double stallSeconds = 60;   // without a byte sent or received, once connected or not
};

// What a handle applies to every request it runs. Copied into the handles of
// transfer threads, so that they behave as the task process's does.
struct HttpSettings {
    std::string caFile; // an extra certificate authority to trust ("" for none)
    TimeLimits limits;
    RetrySettings retry;
    // Time, waits and log of the retry loop and the stall limit; null stands for
    // SystemRetryEnvironment(). Tests put made-up time here.
    std::shared_ptr<RetryEnvironment> environment;
    long transferBufferBytes = 512 * 1024; // libcurl's receive and send buffers
    // Whether the servers answer, shared by every handle of the back-end; null:
    // not followed (every request gets its whole retry budget).
    std::shared_ptr<ServerReach> reach;
    // Idle handles with their open connections, shared by the back-end's
    // transfers (HandlePool); null: each transfer connects on a handle of its own.
    std::shared_ptr<class HandlePool> handles;
};

class HttpHandle;

// Handles kept with their connections open between transfers, so that reading
// many small files one after another connects once. Any thread.
class HandlePool {
  public:
    explicit HandlePool(size_t keep = 8) : keep_(keep) {}
    // An idle handle made with settings, or a new one; its settings are set to
    // settings in both cases.
    std::unique_ptr<HttpHandle> take(const HttpSettings& settings);
    // Keeps handle for the next take (at most keep of them; the rest close).
    void give(std::unique_ptr<HttpHandle> handle);

  private:
    std::mutex lock_;
    size_t keep_;
    std::vector<std::unique_ptr<HttpHandle>> idle_;
};

class cReplyText;

// Runs request on h's handle and returns how it went. A request with a body that
// is refused (status 400 or above) closes the handle's connections. Empties
// h.reply first, whatever the target; when the target is Text the reply body
// then lands there. A request that cannot be sent (no handle, a line over
// kMaxRequestLine, a Put whose range lies outside its source) returns at once
// with completed false and a libcurl code. A source that fails to read fails
// the transfer. Task process only.
HttpResult runRequest(cCloudHandler& h, const HttpRequest& request);

// The HTTP library's start and end for the process (the task process calls
// them around the back-end's life), and its version text for people.
void StartHttpLibrary();
void StopHttpLibrary();
const char* HttpLibraryVersion();

class HttpHandle;
// The same on a handle of the caller's own with its own reply text: for
// transfers on their own threads.
HttpResult runRequestOn(HttpHandle& handle, cReplyText& reply, const HttpRequest& request);

// A libcurl easy handle and the settings every request re-applies after
// resetting it. get() is null when libcurl could not make a handle; every
// request then fails. One thread at a time.
class HttpHandle {
  public:
    explicit HttpHandle(HttpSettings settings = {});
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;
    ~HttpHandle();

    CURL* get() const { return curl_; }
    const HttpSettings& settings() const { return settings_; }
    void setSettings(HttpSettings settings) { settings_ = std::move(settings); }
    // Adds the certificate authority in file to the default trust store for
    // every later request (verification of peer and host name stays on); an
    // empty file adds none.
    void setExtraCaFile(std::string file) { settings_.caFile = std::move(file); }
    RetryEnvironment& environment() const {
        return settings_.environment ? *settings_.environment : SystemRetryEnvironment();
    }
    // After a 401 on a request that carries an "Authorization: Bearer" line:
    // renews the access token and returns the new line, or "" when it cannot.
    // Unset (transfer threads): a 401 is final, and the task process renews.
    void setRenewal(std::function<std::string()> renew) { renew_ = std::move(renew); }
    const std::function<std::string()>& renewal() const { return renew_; }
    // Resets every option to libcurl's default, then re-applies the handle's
    // own settings (the extra certificate authority, the buffers).
    void reset();
    // Closes every connection the handle keeps open: the next request connects
    // afresh.
    void closeConnections();

  private:
    CURL* curl_;
    HttpSettings settings_;
    std::function<std::string()> renew_;
};
