/*
 * Sends one blocking request per call on a curl handle made for it and gathers the answer in a
 * plain value. Two callbacks fill the body and the header map while the transfer runs; the result
 * code and the HTTP status are read afterwards, before the handle is freed. No handle or
 * connection carries over from one call to the next. A transport failure shows in code, and status
 * stays 0 when no response arrived.
 */
#pragma once
// A small libcurl client for tests that speak to the emulator directly.
#include <curl/curl.h>
#include <map>
#include <string>
#include <vector>

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers; // lower-case names
    CURLcode code = CURLE_OK;
};

inline HttpReply httpRequest(const std::string& method, const std::string& url,
                             const std::vector<std::string>& headers = {},
                             const std::string* body = nullptr, const std::string& caFile = "") {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body != nullptr) {
        // curl keeps this pointer without copying, so body must outlive the transfer; the explicit
        // size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // curl reads the list during the transfer, so it is freed only after curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            std::string line(d, s * n);
            size_t colon = line.find(':');
            // The status line, such as "HTTP/1.1 200 OK", has no colon and is skipped. A repeated
            // header keeps its last value.
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
                while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                    value.pop_back();
                (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
            }
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

inline std::string urlEscape(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string out = e;
    // The escaped text is curl's allocation, so it is copied before being released here.
    curl_free(e);
    return out;
}
