#pragma once
// Ids the service generated for files and folders not made yet, fetched in
// batches and handed out one at a time. A create that carries one can be sent
// again after a lost answer: the service refuses the repeat as existing, and
// the object is found by its id. Any thread; one fetch runs at a time.
#include "backend/cloud_failure.h"
#include "backend/http_layer.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The ids a generateIds reply lists; false when text is no such reply or names
// an id that is not letters, digits, '-' and '_'.
bool ReadGeneratedIds(std::string_view text, std::vector<std::string>& ids);

class GeneratedIds {
  public:
    // Ids asked for at a time.
    static constexpr int kBatch = 100;
    // Where a batch is fetched from: run sends a request on the caller's
    // handle, replyText is its reply.
    struct Fetch {
        std::function<HttpResult(const HttpRequest&)> run;
        std::function<std::string_view()> replyText;
        std::string apiHost;
        std::string keyParameter;
        std::string bearerLine;
    };
    // One id, fetching a batch first when none is left; "" with failure set
    // when the fetch failed.
    std::string take(const Fetch& fetch, CloudFailure& failure);

  private:
    std::mutex lock_;
    std::deque<std::string> ids_; // guarded by lock_
};
