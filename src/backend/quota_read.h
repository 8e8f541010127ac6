#pragma once
// A read of the account's quota beside the task process, on one of the
// back-end's network workers: the account record (about), then the root
// folder's resource for its date. The task process begins it
// (cCloudHandler::beginQuotaRead) and, once the worker called ready(), takes
// and applies it (takeQuotaRead). Shared by the two while the worker runs.
#include "backend/http_layer.h"

#include <mutex>
#include <string>

struct QuotaRead {
    // --- Set by the task process before the job is posted.
    std::string aboutUrl;
    std::string rootUrl;
    std::string bearer; // the "Authorization: Bearer" line

    // --- Written by the worker under lock; read by the task process once
    // finished.
    std::mutex lock;
    bool finished = false;
    HttpResult about;
    std::string aboutText; // its reply body
    HttpResult root;       // not asked (completed false) when the about failed
    std::string rootText;
};
