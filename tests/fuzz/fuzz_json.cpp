// Fuzz target: the JSON scanners and item parsing over any reply text.
#include "backend/google_drive_handler.h"
#include "backend/json_scanner.h"
#include "support/parse_backend.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size); // NUL-terminated copy
    const char* c = text.c_str();
    cString s;
    int32_t n;
    int64_t n64;
    bool b;
    cArray<cString> links;
    jsonString(c, "\"id\":", s);
    jsonInt(c, "\"fileSize\":", n);
    jsonInt64(c, "\"quotaBytesTotal\":", n64);
    jsonBool(c, "\"isRoot\":", b);
    // Set back to the start, so that jsonLinks and then readToken see the whole text wherever the
    // calls before them left c.
    c = text.c_str();
    jsonLinks(c, "\"exportLinks\":", links);
    c = text.c_str();
    readToken(c, s, '"');
    // One backend serves all inputs of the process; its log lines are dropped, as malformed input
    // could produce one on nearly every run.
    static TestBackendForParse h;
    h.logSink = [](const std::string&) {};
    CloudNode node;
    parseItem(h, text.c_str(), &node);
    return 0;
}
