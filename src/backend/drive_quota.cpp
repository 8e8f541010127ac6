// The account's quota read beside the task process on the Drive back-end: the
// request runs on a network worker, the reply is applied on the task process.
#include "backend/google_drive_handler.h"

#include "backend/account_record.h"
#include "backend/quota_read.h"
#include "backend/url_encoding.h"
#include "support/dates.h"

#include <string_view>

namespace {
// Worker only: the body of the reply the last request on tools brought.
std::string replyBody(const NetworkWorkers::Tools& t) {
    return std::string(t.reply.c_str(), t.reply.received);
}

void runQuotaRead(NetworkWorkers::Tools& t, QuotaRead& job) {
    HttpRequest about = HttpRequest::get(job.aboutUrl, {job.bearer});
    about.cancelled = t.cancelled;
    HttpResult a = runRequestOn(t.handle, t.reply, about);
    std::string aboutText = replyBody(t);
    HttpResult r;
    std::string rootText;
    if (a.succeeded()) {
        HttpRequest root = HttpRequest::get(job.rootUrl, {job.bearer});
        root.cancelled = t.cancelled;
        r = runRequestOn(t.handle, t.reply, root);
        rootText = replyBody(t);
    }
    std::lock_guard<std::mutex> guard(job.lock);
    job.about = std::move(a);
    job.aboutText = std::move(aboutText);
    job.root = std::move(r);
    job.rootText = std::move(rootText);
    job.finished = true;
}
} // namespace

bool cGoogleDriveHandler::beginQuotaRead(std::function<void()> ready) {
    if (quotaRead_) return true; // one at a time: the one begun is still to be taken
    if (!isAuthorised()) return false;
    if (!workers_) workers_ = std::make_unique<NetworkWorkers>(http.settings(), kNetworkWorkers);
    auto job = std::make_shared<QuotaRead>();
    job->aboutUrl = config_.apiHost + "/drive/v2/about?" + keyParameter();
    job->rootUrl = config_.apiHost + "/drive/v2/files/root?" + itemParameters();
    job->bearer = bearerLine();
    quotaRead_ = job;
    workers_->post([job, ready = std::move(ready)](NetworkWorkers::Tools& t) {
        runQuotaRead(t, *job);
        if (ready) ready();
    });
    return true;
}

ListingState cGoogleDriveHandler::takeQuotaRead() {
    if (!quotaRead_) return ListingState::None;
    std::shared_ptr<QuotaRead> job = quotaRead_;
    {
        std::lock_guard<std::mutex> guard(job->lock);
        if (!job->finished) return ListingState::Running;
    }
    quotaRead_.reset();
    failure = CloudFailure::None;
    if (!job->about.succeeded() || job->aboutText.empty()) {
        failure = classifyFailure(job->about, job->aboutText);
        // A token that expired meanwhile: renewed here for the next read.
        if (job->about.completed && job->about.status == 401) renewAccess();
        return ListingState::Failed;
    }
    AccountRecord account;
    std::string error;
    if (!readAccountRecord(job->aboutText, account, error)) {
        logLine("an account record that cannot be read: " + error);
        failure = CloudFailure::Service;
        return ListingState::Failed;
    }
    accountEmail = account.emailAddress.c_str();
    quotaTotal = account.quotaTotal;
    quotaUsed = account.quotaUsed;
    // The root's date as the drive has it now; kept as it was when not read.
    JsonValue resource;
    DriveItem root;
    DateStamp parsed;
    if (job->root.succeeded() && readJson(job->rootText, resource, error) &&
        readDriveItem(resource, root, error) && parseDate(root.modifiedDate.c_str(), &parsed))
        rootNode.modifiedDate = root.modifiedDate.c_str();
    return ListingState::Done;
}
