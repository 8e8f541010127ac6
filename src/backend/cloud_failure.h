#pragma once
// Why a cloud operation failed. The back-end leaves the kind on the handler
// object (cCloudHandler::failure) for the volume operation that called it,
// which picks its DOS error from the kind. Pure functions; any thread.
#include "backend/http_layer.h"

#include <string_view>

enum class CloudFailure {
    None,        // the last cloud operation succeeded
    Network,     // no complete answer: no connection, a stalled or cut transfer
    Service,     // the service failed or answered what cannot be used: 5xx, 429, a
                 // rate limit, a refused request (400), an unreadable reply
    QuotaFull,   // 403 with reason storageQuotaExceeded or quotaExceeded
    Refused,     // 401, 403 for any other reason, not signed in, a link the token
                 // may not go to
    NotFound,    // 404 or 410: the object is not there
    Interrupted, // the caller gave up waiting (asked to break) before the answer came
    TooLarge,    // what would be read passes a configured bound (export_max_size)
    Changed,     // 412: the object changed on the drive since the version the request named
};

// The kind of failure that the exchange r stands for, with replyText its reply
// (the reason of a 403 is read from the service's error envelope). A completed
// 2xx exchange is a Service failure: it is classified only when its reply
// could not be used.
CloudFailure classifyFailure(const HttpResult& r, std::string_view replyText);

// True when the request of r may have been carried out although its answer was
// lost or cannot be used: a transfer that failed after it could have been sent,
// a 2xx reply that could not be read, a 5xx. False when the request never left
// (no connection, a refused link) or was refused as such (4xx).
bool mayHaveActed(const HttpResult& r);

// "network", "service", ... for log lines.
const char* failureName(CloudFailure failure);
