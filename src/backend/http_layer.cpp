#include "backend/http_layer.h"

#include "backend/http_log.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>

namespace {
struct TransferContext {
    char* target = nullptr;
    uint32_t capacity = 0;
    uint32_t received = 0;
    cReplyText* growable = nullptr; // set when the target is the reply buffer
    cBuffer* receiveBuffer = nullptr;
    cBuffer* sendBuffer = nullptr;
    int curlCode = 0;
};
thread_local TransferContext context;

size_t writeCallback(char* data, size_t size, size_t nmemb, void*) {
    size_t n = size * nmemb;
    TransferContext& c = context;
    if (c.receiveBuffer != nullptr)
        return c.receiveBuffer->write(data, static_cast<uint32_t>(n)) ? n : 0;
    if (static_cast<uint64_t>(c.received) + n > c.capacity) {
        if (c.growable == nullptr || !c.growable->reserve(static_cast<uint32_t>(c.received + n)))
            return 0;
        c.target = c.growable->data();
        c.capacity = c.growable->capacity();
    }
    std::memcpy(c.target + c.received, data, n);
    c.received += static_cast<uint32_t>(n);
    if (c.growable != nullptr || c.received < c.capacity) c.target[c.received] = 0;
    if (c.growable != nullptr) c.growable->received = c.received;
    return n;
}

size_t readCallback(char* dest, size_t size, size_t nmemb, void*) {
    if (context.sendBuffer == nullptr) return 0;
    return context.sendBuffer->read(dest, static_cast<uint32_t>(size * nmemb));
}

struct HeaderList {
    curl_slist* list = nullptr;
    bool ok = true;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(cCloudHandler& h, const char* format, const char* value) {
        if (!ok) return;
        if (!formatScratch(h, format, value)) {
            ok = false;
            return;
        }
        curl_slist* grown = curl_slist_append(list, h.scratch);
        if (grown == nullptr)
            ok = false;
        else
            list = grown;
    }
};

void bearer(cCloudHandler& h, HeaderList& headers) {
    headers.add(h, "Authorization: Bearer %s", h.accessToken != nullptr ? h.accessToken : "");
}

bool perform(cCloudHandler& h) {
    h.lastStatus = 0;
    CURLcode code = PerformAndLog(h.curl);
    context.curlCode = code;
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    h.lastStatus = status;
    return code == CURLE_OK;
}

CURLcode addCaFile(CURL*, void* sslContext, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (X509_STORE_load_locations(store, static_cast<const std::string*>(file)->c_str(), nullptr) !=
        1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
} // namespace

void receiveToReply(cCloudHandler& h) {
    context.target = h.reply.data();
    context.capacity = h.reply.capacity();
    context.received = 0;
    context.growable = &h.reply;
    context.receiveBuffer = nullptr;
    h.reply.received = 0;
}

void receiveToMemory(uint8_t* destination, uint32_t capacity) {
    context.target = reinterpret_cast<char*>(destination);
    context.capacity = capacity;
    context.received = 0;
    context.growable = nullptr;
    context.receiveBuffer = nullptr;
}

void receiveToBuffer(cCloudHandler& h, cBuffer* buffer) {
    receiveToReply(h);
    context.receiveBuffer = buffer;
}

void sendFromBuffer(cCloudHandler& h, cBuffer* buffer) {
    receiveToReply(h);
    context.sendBuffer = buffer;
}

uint32_t receivedBytes() {
    return context.received;
}
int lastCurlCode() {
    return context.curlCode;
}

bool formatScratch(cCloudHandler& h, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(h.scratch, sizeof h.scratch, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof h.scratch) {
        h.scratch[0] = 0;
        return false;
    }
    return true;
}

static bool setUrl(cCloudHandler& h, const char* url) {
    if (url != h.scratch && !formatScratch(h, "%s", url)) return false;
    return curl_easy_setopt(h.curl, CURLOPT_URL, h.scratch) == CURLE_OK;
}

bool performGet(cCloudHandler& h, const char* url, const char* rangeLine, bool aboutShape) {
    if (h.curl == nullptr || !setUrl(h, url)) return false;
    if (aboutShape)
        curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 0L);
    else
        curl_easy_setopt(h.curl, CURLOPT_POST, 0L);
    curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
    HeaderList headers;
    bearer(h, headers);
    if (rangeLine != nullptr) headers.add(h, "%s", rangeLine);
    if (!headers.ok) return false;
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, headers.list);
    bool ok = perform(h);
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    if (aboutShape) curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, nullptr);
    return ok;
}

bool performForm(cCloudHandler& h, const char* url, const char* form, bool firstOfSignIn) {
    if (h.curl == nullptr) return false;
    // The form text stays in its own storage until the transfer ends; the URL
    // goes through scratch.
    std::string body = form;
    if (!setUrl(h, url)) return false;
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (firstOfSignIn) curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    receiveToReply(h);
    bool ok = perform(h);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, -1L);
    return ok;
}

bool performCreate(cCloudHandler& h, const char* url, const char* body, size_t length) {
    if (h.curl == nullptr) return false;
    std::string copy(body, length); // the reply will overwrite the body's buffer
    if (!setUrl(h, url)) return false;
    curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, copy.c_str());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(copy.size()));
    HeaderList headers;
    bearer(h, headers);
    headers.add(h, "%s", "Content-Type: application/json");
    if (!headers.ok) return false;
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, headers.list);
    receiveToReply(h);
    bool ok = perform(h);
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, -1L);
    curl_easy_setopt(h.curl, CURLOPT_POST, 0L);
    return ok;
}

bool performPatch(cCloudHandler& h, const char* url, const char* body, size_t length) {
    if (h.curl == nullptr) return false;
    std::string copy(body, length);
    if (!setUrl(h, url)) return false;
    curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, copy.c_str());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(copy.size()));
    HeaderList headers;
    headers.add(h, "%s", "Content-Type: application/json");
    bearer(h, headers);
    if (!headers.ok) {
        curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, nullptr);
        return false;
    }
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, headers.list);
    receiveToReply(h);
    bool ok = perform(h);
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE, -1L);
    curl_easy_setopt(h.curl, CURLOPT_POST, 0L);
    return ok;
}

bool performPut(cCloudHandler& h, const char* url, cBuffer* buffer) {
    if (h.curl == nullptr || !setUrl(h, url)) return false;
    HeaderList headers;
    bearer(h, headers);
    headers.add(h, "%s", "Content-Type: application/octet-stream");
    headers.add(h, "%s", "Expect:"); // send the body at once, no 100-continue round trip
    if (!headers.ok) return false;
    curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(buffer->size));
    sendFromBuffer(h, buffer);
    bool ok = perform(h);
    context.sendBuffer = nullptr;
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(h.curl, CURLOPT_UPLOAD, 0L);
    return ok;
}

void setExtraCaFile(cCloudHandler& h, const std::string* caFile) {
    if (h.curl == nullptr || caFile == nullptr || caFile->empty()) return;
    curl_easy_setopt(h.curl, CURLOPT_SSL_CTX_FUNCTION, addCaFile);
    curl_easy_setopt(h.curl, CURLOPT_SSL_CTX_DATA, caFile);
}

// Installed by the handler's constructor for the handle's whole life.
void installWriteCallback(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
}
