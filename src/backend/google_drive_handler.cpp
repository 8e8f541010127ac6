#include "backend/google_drive_handler.h"
#include "base/ascii.h"

#include "backend/account_record.h"
#include "backend/change_feed.h"
#include "backend/cloud_failure.h"
#include "backend/conflict_copies.h"
#include "backend/download_worker.h"
#include "backend/export_worker.h"
#include "backend/http_layer.h"
#include "backend/json_reader.h"
#include "backend/json_text.h"
#include "backend/listing_page.h"
#include "backend/listing_scope.h"
#include "backend/mode_property.h"
#include "backend/range_reply.h"
#include "backend/read_ahead.h"
#include "backend/secret_text.h"
#include "backend/server_numbers.h"
#include "backend/settings.h"
#include "backend/token_links.h"
#include "backend/url_encoding.h"
#include "base/log.h"
#include "platform/dos_time.h"
#include "support/content_cache.h"
#include "support/control_files.h"
#include "support/dates.h"
#include "support/export_spool.h"
#include "support/local_files.h"
#include "volume/folder_names.h"
#include "volume/own_folders.h"
#include "volume/write_back.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {
constexpr const char* kJsonContentLine = "Content-Type: application/json";
// The members of a listing page that the volume reads (readListingPage); the
// service sends no others (a partial response).
constexpr const char* kListingFields =
    "kind,nextPageToken,items(kind,id,etag,title,mimeType,iconLink,modifiedDate,createdDate,"
    "fileSize,"
    "downloadUrl,md5Checksum,exportLinks,labels/trashed,parents(id,isRoot,parentLink),"
    "properties(key,value,visibility),driveId,sharedWithMeDate,editable,"
    "capabilities(canEdit,canRename,canTrash,canAddChildren))";
// Changes asked for per page of the change feed: the most the service gives.
constexpr int kChangePageSize = 1000;
// The change feed is the user's, with every shared drive's items in it: one
// feed (one token, one request a poll) covers My Drive, what others shared
// and every shared drive, also one that the account joins while mounted;
// each drive's own feed would cost a request per drive at every poll.
constexpr const char* kAllDrivesFeed = "includeItemsFromAllDrives=true&supportsAllDrives=true&";
// Sign-in endpoints: the token endpoint on the accounts host, the token check on
// the API host.
constexpr const char* kTokenPath = "/o/oauth2/token";
constexpr const char* kTokenInfoPath = "/oauth2/v1/tokeninfo";
// The longest lifetime of an access token taken from a reply (a day): a
// token said to live longer is checked again after a day.
constexpr int64_t kLongestTokenLife = 86400;
// Sign-in messages are cut to this many bytes, the zero included.
constexpr size_t kMessageBytes = 4096;

// The words for a sign-in request that brought no usable answer.
std::string failureText(const SignInReply& answer) {
    const HttpResult& r = answer.result;
    if (!r.completed) return curl_easy_strerror(static_cast<CURLcode>(r.curlCode));
    if (r.received == 0) return "the reply was empty";
    if (!r.succeeded()) return "the reply had status " + std::to_string(r.status);
    return "the reply was not readable";
}
} // namespace

int64_t secondsClock() {
    DateStamp now;
    DateStampNow(&now);
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(DateStampSeconds(now))));
}

HttpSettings HttpSettingsFor(const InstallationConfig& config) {
    HttpSettings settings;
    settings.caFile = config.caFile;
    settings.limits.connectSeconds = config.connectTimeout;
    settings.limits.stallSeconds = config.stallTimeout;
    settings.retry.tries = static_cast<int>(config.retryTries);
    settings.retry.budgetSeconds = config.retrySeconds;
    return settings;
}

cGoogleDriveHandler::cGoogleDriveHandler(InstallationConfig config) : config_(std::move(config)) {
    ocrEnabled = false;
    HttpSettings settings = HttpSettingsFor(config_);
    settings.reach = std::make_shared<ServerReach>(
        [](const std::string& line) { LogWarning("%s", line.c_str()); });
    settings.handles = std::make_shared<HandlePool>();
    http.setSettings(std::move(settings));
    http.setRenewal([this] { return renewAccess(); });
    std::string ignored; // a start-up with bad values has been refused before
    ReadUploadSettings(config_, uploadSettings, ignored);
    ReadExportMaxSize(config_, exportMaxSize_, ignored);
    ReadConflictMode(config_, keepConflicts, ignored);
    exportFormats.set(config_.exportFormats, ignored);
}

bool cGoogleDriveHandler::serverReach(bool& offline, double& since, std::string& why) const {
    const ServerReach* reach = http.settings().reach.get();
    if (reach == nullptr) return false;
    offline = reach->offline();
    since = reach->since();
    why = reach->why();
    return true;
}

// The change feed's thread and the network workers read the configuration:
// they end first.
cGoogleDriveHandler::~cGoogleDriveHandler() {
    uploads.reset();
    changeReader_.reset();
    workers_.reset();
    downloads_.reset();
}

void cGoogleDriveHandler::init() {
    cCloudHandler::init();
    versionString = "$VER: cirrusvol v0.8 (Jan 14 2018)";
    volumeName = "GoogleDrive";
    accessTokenPath = SettingsPath(kAccessTokenFileName).c_str();
    refreshTokenPath = SettingsPath(kRefreshTokenFileName).c_str();
    clientCodePath = SettingsPath(kClientCodeFileName).c_str();
    codePageDir = SettingsPath(kCodePageFolderName).c_str();
    nameSubstitutions = ":|";
    cacheFolder = CacheFolder(config_);
    openContentCache();
    ClearExportFolder(cacheFolder);
}

// The content cache for this mount, when the configuration asks for one and
// the cache folder can hold it; a folder that cannot says why in the log and
// the mount runs without.
void cGoogleDriveHandler::openContentCache() {
    int64_t cap = -1;
    std::string error;
    ReadCacheCap(config_, cap, error); // a bad value was refused at the start
    if (cap < 0) cap = DefaultCacheCap(cacheFolder);
    ContentCacheSettings settings;
    settings.maxBytes = cap;
    settings.maxAgeSeconds = static_cast<int64_t>(config_.cacheMaxAge);
    auto cache = std::make_unique<ContentCache>();
    if (cache->open(cacheFolder, std::move(settings), error)) {
        contentCache = std::move(cache);
        return;
    }
    if (!error.empty()) LogWarning("no content cache: %s", error.c_str());
}

// Uploads beside the task process: each on an upload thread's handle, with the
// access token the task process last handed over.
UploadWork cGoogleDriveHandler::uploadWork() {
    UploadWork work;
    std::shared_ptr<SharedBearer> bearer = uploadBearer_;
    std::shared_ptr<GeneratedIds> ids = generatedIds;
    auto linkOn = [this, bearer](HttpHandle& handle, cReplyText& reply) {
        UploadLink link;
        link.run = [&handle, &reply](const HttpRequest& request) {
            return runRequestOn(handle, reply, request);
        };
        link.replyText = [&reply] { return std::string_view(reply.c_str(), reply.received); };
        link.apiHost = config_.apiHost;
        link.keyParameter = itemParameters();
        std::lock_guard<std::mutex> guard(bearer->lock);
        link.bearerLine = bearer->line;
        link.settings = uploadSettings;
        return link;
    };
    work.takeId = [this, linkOn, ids](HttpHandle& handle, cReplyText& reply,
                                      CloudFailure& failure) {
        UploadLink link = linkOn(handle, reply);
        return ids->take(idFetch(link), failure);
    };
    work.send = [this, linkOn, ids](
                    HttpHandle& handle, cReplyText& reply, const UploadOrder& order,
                    const ContentSource& content, const std::function<void(int64_t)>& progress,
                    const std::function<bool()>& cancelled, const std::function<bool()>& withdrawn,
                    const std::function<void(const std::string&)>& started) {
        UploadLink link = linkOn(handle, reply);
        link.progress = progress;
        link.sessionStarted = started;
        auto run = link.run;
        link.run = [run, cancelled](const HttpRequest& request) {
            HttpRequest r = request;
            r.cancelled = cancelled;
            return run(r);
        };
        auto newId = [this, &link, ids](CloudFailure& failure) {
            return ids->take(idFetch(link), failure);
        };
        return SendKeepingBoth(link, order, content, newId, std::time(nullptr), withdrawn);
    };
    work.withdraw = [linkOn](HttpHandle& handle, cReplyText& reply, const std::string& id,
                             const std::string& label, const std::function<bool()>& cancelled) {
        UploadLink link = linkOn(handle, reply);
        auto run = link.run;
        link.run = [run, cancelled](const HttpRequest& request) {
            HttpRequest r = request;
            r.cancelled = cancelled;
            return run(r);
        };
        return DeleteMadeFile(link, id, label);
    };
    return work;
}

void cGoogleDriveHandler::startUploads() {
    scratchSeconds = config_.writeBackDelay;
    if (config_.writeBack < 1) return;
    UploadJournal journal;
    std::string error;
    if (!journal.open(cacheFolder, error)) {
        LogWarning("no write-back (closes wait for their uploads): %s", error.c_str());
        return;
    }
    uint64_t next = 0;
    std::vector<std::string> lost;
    std::vector<JournalRecord> resumed = journal.load(next, lost);
    for (const std::string& line : lost) logLine(line);
    renewUploadSignIn();
    UploadQueueSettings settings;
    settings.delaySeconds = config_.writeBackDelay;
    settings.keepConflicts = keepConflicts;
    settings.transfers = static_cast<int>(config_.transfers);
    // A file that has one whole chunk of a session written goes as it is written.
    settings.streamFrom = std::max(uploadSettings.chunkSize, uploadSettings.resumableThreshold + 1);
    settings.http = http.settings();
    // The queue tries a failed upload again itself, with its own back-off: one
    // attempt repeats a request only briefly, so that it ends (and is told) soon.
    settings.http.retry.tries = std::min(settings.http.retry.tries, 3);
    settings.http.retry.budgetSeconds = std::min(settings.http.retry.budgetSeconds, 10.0);
    unmountWait = config_.unmountWait;
    auto clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::function<void()> ready = wakePoll;
    uploads = std::make_unique<UploadQueue>(std::move(journal), resumed, std::move(settings),
                                            uploadWork(), clock, ready);
    adoptResumedUploads(*this, resumed);
}

// The upload threads send the token the task process holds; when they were
// refused with that very token, it is renewed first.
void cGoogleDriveHandler::renewUploadSignIn() {
    std::string line = bearerLine();
    {
        std::lock_guard<std::mutex> guard(uploadBearer_->lock);
        if (uploadBearer_->line != line || !uploads) {
            uploadBearer_->line = line;
            return;
        }
    }
    line = renewAccess();
    std::lock_guard<std::mutex> guard(uploadBearer_->lock);
    if (!line.empty()) uploadBearer_->line = line;
}

void cGoogleDriveHandler::specialFile(const cString& name) {
    if (isControlName(name, "@ocr"))
        runOcr(ocrEnabled);
    else
        cCloudHandler::specialFile(name);
}

// --- sign-in ---

// Secrets are hidden before the text is cut, so that no part of one is left at
// the cut.
void cGoogleDriveHandler::showFormatted(const char* format, const char* a, const char* b) {
    int length = std::snprintf(nullptr, 0, format, a, b);
    if (length < 0) return;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, a, b);
    text.pop_back();
    std::vector<std::string> known;
    for (const char* secret : {accessToken, refreshToken, clientCode})
        if (secret != nullptr) known.emplace_back(secret);
    known.push_back(config_.clientSecret);
    text = withoutSecrets(std::move(text), known);
    if (text.size() >= kMessageBytes) text.resize(kMessageBytes - 1);
    // A lost sign-in is told once (noteSignIn); its retries ask nobody.
    if (signInLost_) {
        LogDebug("sign-in: %s", text.c_str());
        return;
    }
    showMessage(text.c_str());
}

std::string cGoogleDriveHandler::bearerLine() const {
    return std::string(kBearerPrefix) + (accessToken != nullptr ? accessToken : "");
}

std::string cGoogleDriveHandler::renewAccess() {
    if (refreshToken == nullptr) return "";
    authorised = false;
    signInRefused_ = false;
    refreshAccessToken();
    if (accessToken != nullptr && !signInRefused_) confirmAccessToken();
    noteSignIn();
    return authorised ? bearerLine() : "";
}

HttpResult cGoogleDriveHandler::runWithToken(const HttpRequest& request) {
    std::string why;
    if (tokenMayGoTo(request.url, config_.apiHost, why)) {
        if (beside.active() && wakeHandler && mayGoBeside(request)) return runBeside(request);
        return runRequest(*this, request);
    }
    logLine("a request was not sent: " + why);
    reply.reset();
    HttpResult refused;
    refused.curlCode = CURLE_UNSUPPORTED_PROTOCOL;
    return refused;
}

bool cGoogleDriveHandler::beginOperation() {
    failure = CloudFailure::None;
    if (isAuthorised()) return true;
    failure = CloudFailure::Refused;
    return false;
}

bool cGoogleDriveHandler::fail(CloudFailure kind) {
    failure = kind != CloudFailure::None && callerGaveUp() ? CloudFailure::Interrupted : kind;
    // The drive says it is full: the free space shown is read again.
    if (kind == CloudFailure::QuotaFull) quotaStale = true;
    return false;
}

bool cGoogleDriveHandler::failWith(const HttpResult& r) {
    return fail(classifyFailure(r, replyText()));
}

std::string cGoogleDriveHandler::keyParameter() const {
    return "key=" + percentEncode(config_.apiKey.c_str());
}

std::string cGoogleDriveHandler::itemParameters() const {
    return "supportsAllDrives=true&" + keyParameter();
}

void cGoogleDriveHandler::setExpiry(const SignInReply& answer) {
    expiresIn = 0;
    const JsonValue* lifetime = answer.body.member("expires_in");
    if (lifetime != nullptr &&
        (lifetime->is(JsonValue::Type::Number) || lifetime->is(JsonValue::Type::String)))
        expiresIn =
            static_cast<int32_t>(cappedCount(lifetime->text, kLongestTokenLife).value_or(0));
    expiry = secondsClock() + expiresIn;
}

SignInReply cGoogleDriveHandler::signInReply(const HttpResult& r) const {
    SignInReply answer;
    answer.result = r;
    std::string error;
    answer.readable =
        r.answered() &&
        readJson(std::string_view(reply.c_str(), reply.received), answer.body, error) &&
        answer.body.is(JsonValue::Type::Object);
    return answer;
}

std::string SignInReply::text(const char* key) const {
    const JsonValue* value = body.member(key);
    return value != nullptr && value->is(JsonValue::Type::String) ? value->text : "";
}

HttpResult cGoogleDriveHandler::postForm(const std::string& url, std::string form,
                                         bool idempotent) {
    HttpRequest request = HttpRequest::post(url, std::move(form));
    request.idempotent = idempotent;
    return runRequest(*this, request);
}

HttpResult cGoogleDriveHandler::validateToken() {
    return postForm(config_.apiHost + kTokenInfoPath,
                    "access_token=" + percentEncode(accessToken != nullptr ? accessToken : ""),
                    true);
}

void cGoogleDriveHandler::storeToken(const cString& path, const cString& value) {
    HideInLog(value.c_str());
    cFileWriter writer;
    writer.open(path.c_str());
    if (writer.isOpen()) writer.write(value.c_str(), value.size());
    writer.close();
}

// Replaces field with the text of the token file at path (null when unreadable).
static void reloadTokenFile(const cString& path, char*& field) {
    std::free(field);
    field = nullptr;
    char* text = nullptr;
    uint32_t size = 0;
    if (readWholeFile(path.c_str(), &text, &size))
        field = text;
    else
        std::free(text);
}

// Sign-in: with a held token, validate it and refresh it when refused; without
// one, exchange the client code. Either way a new token is validated last. Each
// step shows its own failure; authorised tells the outcome.
void cGoogleDriveHandler::auth(bool refresh) {
    if (!refresh && !loadSignInFiles()) return;
    if (accessToken != nullptr || refreshToken != nullptr)
        checkHeldToken();
    else
        exchangeClientCode();
    if (accessToken != nullptr && refreshToken != nullptr && !authorised) confirmAccessToken();
}

// Reads the client code (cut at its first line end) and both token files; false,
// with the message shown, when there is no client code.
bool cGoogleDriveHandler::loadSignInFiles() {
    std::free(clientCode);
    clientCode = nullptr;
    char* text = nullptr;
    uint32_t size = 0;
    if (!readWholeFile(clientCodePath.c_str(), &text, &size)) {
        std::free(text);
        showMessage("cGoogleDriveHandler::auth() no client code found");
        return false;
    }
    clientCode = text;
    for (uint32_t i = 0; i < size; ++i)
        if (clientCode[i] == '\r' || clientCode[i] == '\n') clientCode[i] = 0;
    reloadTokenFile(accessTokenPath, accessToken);
    reloadTokenFile(refreshTokenPath, refreshToken);
    return true;
}

void cGoogleDriveHandler::checkHeldToken() {
    SignInReply answer = signInReply(validateToken());
    if (answer.result.answered() && std::strstr(reply.c_str(), "invalid_token") != nullptr) {
        refreshAccessToken();
    } else if (answer.usable()) {
        setExpiry(answer);
        authorised = true;
    } else {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s",
                      failureText(answer).c_str());
    }
}

void cGoogleDriveHandler::refreshAccessToken() {
    SignInReply answer = signInReply(
        postForm(config_.accountsHost + kTokenPath,
                 "client_secret=" + percentEncode(config_.clientSecret.c_str()) +
                     "&grant_type=refresh_token&refresh_token=" + percentEncode(refreshToken) +
                     "&client_id=" + percentEncode(config_.clientId.c_str()),
                 true));
    std::string access = answer.text("access_token");
    signInRefused_ = answer.result.completed && !(answer.usable() && !access.empty());
    if (!answer.result.completed) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s\n%s",
                      failureText(answer).c_str(), reply.c_str());
    } else if (answer.usable() && !access.empty()) {
        setExpiry(answer);
        storeToken(accessTokenPath, cString(access.c_str()));
        reloadTokenFile(accessTokenPath, accessToken);
    } else {
        showFormatted("cGoogleDriveHandler::auth() failed\n%s", reply.c_str());
    }
}

void cGoogleDriveHandler::exchangeClientCode() {
    SignInReply answer = signInReply(postForm(
        config_.accountsHost + kTokenPath,
        "code=" + percentEncode(clientCode) +
            "&redirect_uri=" + percentEncode(config_.redirectUri.c_str()) +
            "&client_id=" + percentEncode(config_.clientId.c_str()) +
            "&scope=" + percentEncode(DriveScope(config_).c_str()) +
            "&client_secret=" + percentEncode(config_.clientSecret.c_str()) +
            (codeVerifier.empty() ? std::string()
                                  : "&code_verifier=" + percentEncode(codeVerifier.c_str())) +
            "&grant_type=authorization_code",
        false));
    std::string access = answer.text("access_token"), refresh = answer.text("refresh_token");
    if (!answer.result.completed) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s",
                      failureText(answer).c_str());
    } else if (answer.usable() && !access.empty() && !refresh.empty()) {
        storeToken(accessTokenPath, cString(access.c_str()));
        storeToken(refreshTokenPath, cString(refresh.c_str()));
        reloadTokenFile(accessTokenPath, accessToken);
        reloadTokenFile(refreshTokenPath, refreshToken);
    } else {
        showFormatted("cGoogleDriveHandler::auth() failed (first time login)\n%s", reply.c_str());
    }
}

void cGoogleDriveHandler::confirmAccessToken() {
    SignInReply answer = signInReply(validateToken());
    if (answer.result.answered() && std::strstr(reply.c_str(), "invalid_token") != nullptr) {
        signInRefused_ = true;
        showFormatted("cGoogleDriveHandler::auth() invalid token\n%s", reply.c_str());
    } else if (answer.usable()) {
        setExpiry(answer);
        authorised = true;
    } else {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s\n%s",
                      failureText(answer).c_str(), reply.c_str());
    }
}

bool cGoogleDriveHandler::isAuthorised() {
    if (authorised && secondsClock() < expiry) {
        wasAuthorised_ = true;
        return true;
    }
    if (authorised) {
        LogInfo("sign-in: the access token has expired; refreshing it");
        authorised = false;
        signInRefused_ = false;
        auth(true);
        noteSignIn();
    } else if (wasAuthorised_ && secondsClock() >= nextSignInTry_) {
        signInAgain();
    }
    return authorised;
}

// Reads the token files again (a `cirrusvol login` may have written new ones)
// and signs in with them.
void cGoogleDriveHandler::signInAgain() {
    reloadTokenFile(accessTokenPath, accessToken);
    reloadTokenFile(refreshTokenPath, refreshToken);
    if (accessToken != nullptr) HideInLog(accessToken);
    if (refreshToken != nullptr) HideInLog(refreshToken);
    signInRefused_ = false;
    auth(true);
    noteSignIn();
}

// Tells the log, once each way, that the sign-in was lost or is back; calls
// fail with EACCES meanwhile (CloudFailure::Refused).
std::string cGoogleDriveHandler::signInTrouble() const {
    if (!signInLost_) return "";
    return signInRefused_ ? "refused by the drive: run `cirrusvol login` (calls fail with "
                            "\"Permission denied\" until then)"
                          : "could not be renewed (the drive did not answer); tried again at the "
                            "next call";
}

void cGoogleDriveHandler::noteSignIn() {
    if (authorised) {
        wasAuthorised_ = true;
        if (signInLost_) LogWarning("signed in to the drive again");
        signInLost_ = false;
        nextSignInTry_ = 0;
        return;
    }
    nextSignInTry_ = secondsClock() + kSignInRetrySeconds;
    if (signInLost_ || !wasAuthorised_) return;
    signInLost_ = true;
    if (signInRefused_)
        LogError("the drive refused the sign-in: run `cirrusvol login` (with this mount's "
                 "settings folder); the mount signs in again by itself, without a remount. "
                 "Until then every call fails with \"Permission denied\"");
    else
        LogError("the sign-in could not be renewed (the drive did not answer); it is tried "
                 "again at the next call after %lld s",
                 static_cast<long long>(kSignInRetrySeconds));
}

// --- listing ---

bool parseItem(cCloudHandler& h, std::string_view text, CloudNode* node) {
    JsonValue resource;
    DriveItem item;
    std::string why;
    if (!readJson(text, resource, why) || !readDriveItem(resource, item, why)) {
        h.logLine("a reply that is no usable file resource: " + why);
        return false;
    }
    fillNode(h, item, node);
    return true;
}

std::string cGoogleDriveHandler::listingPageUrl(const ListingScope& scope,
                                                const std::string& pageToken) const {
    return config_.apiHost +
           listingPath(scope, static_cast<int>(config_.pageSize), pageToken, kListingFields) + "&" +
           keyParameter();
}

ListingScope cGoogleDriveHandler::listingScopeOf(const std::string& folderId) {
    ListingScope scope;
    scope.folderId = folderId;
    if (folderId == kTrashListing) {
        scope.kind = ListingScope::Kind::Trash;
    } else if (folderId == kSharedFolderId) {
        scope.kind = ListingScope::Kind::SharedWithMe;
    } else if (folderId == kDrivesFolderId) {
        scope.kind = ListingScope::Kind::Drives;
    } else if (folderId == "root") {
        if (!rootNode.id.empty()) scope.folderId = rootNode.id.c_str();
        scope.driveId = rootNode.driveId;
    } else if (const CloudNode* folder = nodeWithId(*this, cString(folderId.c_str()))) {
        scope.driveId = folder->driveId;
    }
    return scope;
}

ListingFetch
cGoogleDriveHandler::fetchListing(const ListingScope& scope,
                                  const std::function<HttpResult(const HttpRequest&)>& run,
                                  const cReplyText& replyTo, const std::string& bearer) const {
    return FetchListing([&](const std::string& token) { return listingPageUrl(scope, token); }, run,
                        replyTo, bearer, scope.folderId,
                        scope.kind == ListingScope::Kind::Drives ? readDriveListPage
                                                                 : readListingPage);
}

// Appends the fetched entries to the pool; each gets folderId as its parentId
// unless the folder is the root (or the listing is of every file).
bool cGoogleDriveHandler::applyListing(const std::string& folderId, ListingFetch& fetch) {
    for (const std::string& line : fetch.logLines) logLine(line);
    logLeftOut(kListingLeftOut, fetch.leftOut);
    if (!fetch.ok) return fail(fetch.failure);
    uint32_t before = nodes.count();
    // In the trash listing, an entry stays in its folder when that folder is
    // in the trash too (and so listed whole here), else it shows in the trash.
    std::unordered_set<std::string> trashedFolders;
    if (folderId == kTrashListing)
        for (const DriveItem& item : fetch.items)
            if (item.mimeType == kFolderType) trashedFolders.insert(item.id);
    for (const DriveItem& item : fetch.items) {
        // What others shared that the account has put in a folder of its own
        // shows there, not in "Shared with me".
        if (folderId == kSharedFolderId && (item.inRoot || !item.parentId.empty())) continue;
        auto node = std::make_unique<CloudNode>();
        fillNode(*this, item, node.get());
        if (folderId == kTrashListing) {
            if (item.inRoot || trashedFolders.count(item.parentId) == 0)
                node->parentId = folderId.c_str();
            node->listed = node->isFolder;
        } else if (!folderId.empty() && folderId != "root") {
            node->parentId = folderId.c_str();
        }
        if (!appendNode(node.get())) {
            // Withdraw what was appended, so a retry shows no entry twice.
            while (nodes.count() > before) {
                CloudNode* appended = nodes[nodes.count() - 1];
                detachNode(appended);
                std::unique_ptr<CloudNode> owned(appended);
            }
            return fail(CloudFailure::Service);
        }
        node.release();
    }
    return true;
}

bool cGoogleDriveHandler::listFolder(const cString& folderId) {
    if (!beginOperation()) return false;
    std::string id = folderId.sameText("root") ? "root" : folderId.c_str();
    ListingFetch fetch = fetchListing(
        listingScopeOf(id), [this](const HttpRequest& request) { return runWithToken(request); },
        reply, bearerLine());
    return applyListing(id, fetch);
}

// Listings beside the task process: one job per folder, on the network
// workers, each with its own connection.
bool cGoogleDriveHandler::beginListing(const cString& folderId, std::function<void()> ready) {
    if (!isAuthorised()) return false; // listed at once: the failure is the sign-in's
    std::string id = folderId.sameText("root") ? "root" : folderId.c_str();
    if (listings_.count(id) != 0) return true;
    if (!workers_) workers_ = std::make_unique<NetworkWorkers>(http.settings(), kNetworkWorkers);
    auto job = std::make_shared<ListingJob>();
    listings_[id] = job;
    std::string bearer = bearerLine();
    ListingScope scope = listingScopeOf(id);
    workers_->post([this, scope, job, bearer, ready = std::move(ready)](NetworkWorkers::Tools& t) {
        ListingFetch fetch = fetchListing(
            scope,
            [&](const HttpRequest& request) {
                HttpRequest r = request;
                r.cancelled = t.cancelled;
                return runRequestOn(t.handle, t.reply, r);
            },
            t.reply, bearer);
        {
            std::lock_guard<std::mutex> guard(job->lock);
            job->result = std::move(fetch);
            job->finished = true;
        }
        if (ready) ready();
    });
    return true;
}

ListingState cGoogleDriveHandler::takeListing(const cString& folderId) {
    std::string id = folderId.sameText("root") ? "root" : folderId.c_str();
    auto it = listings_.find(id);
    if (it == listings_.end()) return ListingState::None;
    std::shared_ptr<ListingJob> job = it->second;
    ListingFetch fetch;
    {
        std::lock_guard<std::mutex> guard(job->lock);
        if (!job->finished) return ListingState::Running;
        fetch = std::move(job->result);
    }
    listings_.erase(it);
    failure = CloudFailure::None;
    // A token that expired meanwhile: renewed here, and the listing asked again,
    // once; a second refusal stands.
    if (!fetch.ok && fetch.failure == CloudFailure::Refused && refreshToken != nullptr &&
        listingsRenewed_.insert(id).second && !renewAccess().empty())
        return ListingState::None;
    listingsRenewed_.erase(id);
    return applyListing(id, fetch) ? ListingState::Done : ListingState::Failed;
}

// --- transfers ---

bool cGoogleDriveHandler::downloadRange(const cString& url, int64_t offset, int32_t length,
                                        uint8_t* destination, int32_t* received) {
    if (received != nullptr) *received = 0;
    if (!beginOperation()) return false;
    if (url.empty() || length <= 0 || offset < 0) return fail(CloudFailure::Service);
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%lld-%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + length - 1));
    HttpRequest request = HttpRequest::get(url.c_str(), {bearerLine(), range});
    // A reply longer than the range fails the transfer.
    request.into = ReplyTarget::toMemory(destination, static_cast<uint32_t>(length));
    HttpResult r = runWithToken(request);
    if (!r.completed) return failWith(r);
    int64_t delivered =
        deliveredRange(r.status, r.header("content-range"), r.received, offset, length);
    if (delivered < 0) {
        logLine("a download of " + std::to_string(length) + " bytes from " +
                std::to_string(offset) + " was answered with status " + std::to_string(r.status) +
                ", range '" + r.header("content-range") + "' and " + std::to_string(r.received) +
                " bytes; it failed");
        return r.succeeded() ? fail(CloudFailure::Service) : failWith(r);
    }
    if (received != nullptr) *received = static_cast<int32_t>(delivered);
    return true;
}

NetworkWorkers* cGoogleDriveHandler::downloadWorkersFor(const std::string& url) {
    std::string why;
    if (!isAuthorised() || !tokenMayGoTo(url, config_.apiHost, why)) return nullptr;
    if (!downloads_)
        downloads_ = std::make_unique<NetworkWorkers>(http.settings(), kDownloadWorkers);
    return downloads_.get();
}

bool cGoogleDriveHandler::beginDownload(std::shared_ptr<BackgroundDownload> job,
                                        std::function<void()> ready) {
    NetworkWorkers* workers = downloadWorkersFor(job->url);
    if (workers == nullptr) return false;
    job->bearer = bearerLine();
    workers->post([job = std::move(job), ready = std::move(ready)](NetworkWorkers::Tools& t) {
        RunBackgroundDownload(t, *job, ready);
    });
    return true;
}

bool cGoogleDriveHandler::beginExport(std::shared_ptr<BackgroundExport> job,
                                      std::function<void()> ready) {
    NetworkWorkers* workers = downloadWorkersFor(job->url);
    if (workers == nullptr) return false;
    job->bearer = bearerLine();
    job->maxSize = exportMaxSize_;
    workers->post([job = std::move(job), ready = std::move(ready)](NetworkWorkers::Tools& t) {
        RunBackgroundExport(t, *job, ready);
    });
    return true;
}

std::unique_ptr<ReadAhead> cGoogleDriveHandler::openReadAhead(const CloudNode* node,
                                                              std::function<void()> ready) {
    if (node == nullptr || node->downloadUrl.empty()) return nullptr;
    std::string why;
    if (!tokenMayGoTo(node->downloadUrl.c_str(), config_.apiHost, why)) return nullptr;
    ReadAheadSettings settings;
    settings.smallestWindow = static_cast<uint32_t>(config_.readAheadMinMiB) << 20;
    settings.largestWindow =
        static_cast<uint32_t>(std::max(config_.readAheadMinMiB, config_.readAheadMaxMiB)) << 20;
    return std::make_unique<ReadAhead>(http.settings(), node->downloadUrl.c_str(), bearerLine(),
                                       node->fileSize, settings, std::move(ready));
}

bool cGoogleDriveHandler::downloadExport(const cString& url, CloudNode* node, ContentSink& sink) {
    if (!beginOperation()) return false;
    if (node == nullptr || url.empty()) return fail(CloudFailure::Service);
    HttpRequest request = HttpRequest::get(url.c_str(), {bearerLine()});
    int64_t start = sink.sinkLength();
    request.into = ReplyTarget::toSink(&sink, exportMaxSize_);
    HttpResult r = runWithToken(request);
    if (r.tooLong) {
        LogError("the export of '%s' is larger than export_max_size (%lld bytes): not read",
                 node->driveTitle.c_str(), static_cast<long long>(exportMaxSize_));
        return fail(CloudFailure::TooLarge);
    }
    // An export always has bytes: an empty one is a reply that did not come.
    if (!r.completed || r.status != 200 || sink.sinkLength() == start) return failWith(r);
    return true;
}

bool cGoogleDriveHandler::createFolder(CloudNode* node) {
    return createEntry(node);
}

bool cGoogleDriveHandler::createEntry(CloudNode* node) {
    if (!beginOperation()) return false;
    if (node == nullptr) return fail(CloudFailure::Service);
    if (!takeNewId(node)) return false;
    if (node->driveTitle.empty()) localToUtf8(node->title, node->driveTitle);
    std::string title = encodeJsonString(node->driveTitle.c_str());
    const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
    std::string parentJson = encodeJsonString(parent);
    std::string body = "{\n \"id\": \"" + encodeJsonString(node->newId) + "\",\n \"title\": \"" +
                       title + "\",\n \"parents\": [{\"id\":\"" + parentJson + "\"}]";
    if (node->isFolder) body += ",\n \"mimeType\": \"" + std::string(kFolderType) + "\"";
    // A file made executable before it reached the drive carries the bit.
    if (node->executable) body += ",\n " + modePropertyMember(true);
    body += "\n}";
    HttpRequest request = HttpRequest::post(config_.apiHost + "/drive/v2/files?" + itemParameters(),
                                            body, {bearerLine(), kJsonContentLine});
    // The generated id makes a repeat harmless: the service refuses it as existing.
    request.idempotent = true;
    HttpResult r = runWithToken(request);
    // An error reply, or none, must not empty the node's fields.
    if (r.succeeded() && r.answered() && parseItem(*this, replyText(), node)) {
        node->newId.clear();
        return true;
    }
    CloudFailure kind = classifyFailure(r, replyText());
    if ((mayHaveActed(r) || (r.completed && r.status == 409)) && adoptCreatedEntry(node))
        return true;
    return fail(kind);
}

bool cGoogleDriveHandler::upload(CloudNode* node, cBuffer* buffer) {
    // The content of an existing file: uploadContent does the rest.
    if (node == nullptr || buffer == nullptr || node->id.empty())
        return fail(CloudFailure::Service);
    return uploadContent(node, *buffer, cString());
}

bool cGoogleDriveHandler::updateEntry(CloudNode* node, uint32_t changes) {
    if (!beginOperation()) return false;
    if (node == nullptr || changes == 0) return fail(CloudFailure::Service);
    bool trash = (changes & kUpdateTrash) != 0;
    std::string body = "{\n \"id\":\"" + encodeJsonString(node->id.c_str()) + "\"";
    if (changes & kUpdateRestore) body += ",\n \"labels\": {\n  \"trashed\": false\n }";
    // Added to a folder: what others shared has no folder the account sees,
    // and any role may add it to one (the date is theirs to change).
    bool adding = (changes & kUpdateAddParent) != 0;
    const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
    // A rename or move is no change of the content: the date stays.
    bool keepDate = !trash && !adding && !node->modifiedDate.empty();
    if (trash) {
        body += ",\n \"labels\": {\n  \"trashed\": true\n }";
    } else {
        // Only what changed is sent: a move keeps the drive's title as it is.
        if (changes & kUpdateTitle)
            body += ",\n \"title\": \"" + encodeJsonString(node->driveTitle.c_str()) + "\"";
        if ((changes & kUpdateParent) && !adding)
            body += ",\n \"parents\": [{\"id\":\"" + encodeJsonString(parent) + "\"}]";
        if (keepDate)
            body +=
                ",\n \"modifiedDate\": \"" + encodeJsonString(node->modifiedDate.c_str()) + "\"";
    }
    body += "\n}";
    std::string addParent = adding ? "addParents=" + percentEncode(parent) + "&" : "";
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) + "?" +
                      (keepDate ? "setModifiedDate=true&" : "") + addParent + itemParameters();
    HttpResult r =
        runMatched(HttpRequest::patch(url, body, {kJsonContentLine, bearerLine()}), node);
    cString sent = node->etag;
    // A rename or move re-reads the node from the reply; trashing only checks it.
    if (r.succeeded() && r.answered() &&
        (trash ? replyShowsTrashed() : parseItem(*this, replyText(), node))) {
        if (!trash) ownVersionMoved(*this, node, sent);
        return true;
    }
    CloudFailure kind = classifyFailure(r, replyText());
    if (mayHaveActed(r) &&
        (trash ? confirmTrashed(node) : confirmRenamed(node, node->driveTitle.c_str())))
        return true;
    return fail(kind);
}

bool cGoogleDriveHandler::deleteEntry(CloudNode* node) {
    if (!beginOperation()) return false;
    if (node == nullptr || node->id.empty()) return fail(CloudFailure::Service);
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) + "?" +
                      itemParameters();
    HttpResult r = runWithToken(HttpRequest::remove(url, {bearerLine()}));
    if (r.succeeded()) return true;
    // A delete whose answer was lost and that is asked again finds nothing:
    // the object is gone, as asked.
    if (r.status == 404 && r.attempts > 1) return true;
    return failWith(r);
}

bool cGoogleDriveHandler::replyShowsTrashed() {
    JsonValue resource;
    DriveItem item;
    std::string why;
    if (readJson(replyText(), resource, why) && readDriveItem(resource, item, why) && item.trashed)
        return true;
    logLine("a reply to trashing that shows no trashed entry" + (why.empty() ? "" : ": " + why));
    return false;
}

bool cGoogleDriveHandler::about() {
    if (!beginOperation()) return false;
    HttpResult r = runWithToken(
        HttpRequest::get(config_.apiHost + "/drive/v2/about?" + keyParameter(), {bearerLine()}));
    if (!r.succeeded() || !r.answered()) return failWith(r);
    AccountRecord account;
    std::string error;
    if (!readAccountRecord(replyText(), account, error)) {
        logLine("an account record that cannot be read: " + error);
        return fail(CloudFailure::Service);
    }
    accountEmail = account.emailAddress.c_str();
    quotaTotal = account.quotaTotal;
    quotaUsed = account.quotaUsed;
    takeRootDate();
    return true;
}

// --- change feed ---

bool cGoogleDriveHandler::changesStartToken(std::string& token) {
    if (!beginOperation()) return false;
    HttpResult r = runWithToken(HttpRequest::get(
        config_.apiHost + "/drive/v2/changes/startPageToken?" + kAllDrivesFeed + keyParameter(),
        {bearerLine()}));
    if (!r.succeeded() || !r.answered()) return failWith(r);
    std::string error;
    if (!readStartPageToken(replyText(), token, error)) {
        logLine("a start page token of the change feed that cannot be read: " + error);
        return fail(CloudFailure::Service);
    }
    return true;
}

std::string cGoogleDriveHandler::changePageUrl(const std::string& token) const {
    return config_.apiHost + "/drive/v2/changes?pageToken=" + percentEncode(token.c_str()) +
           "&includeDeleted=true&maxResults=" + std::to_string(kChangePageSize) + "&" +
           kAllDrivesFeed + keyParameter();
}

// The feed is read again at the next poll: a failing read gives up soon, and
// the poll's own back-off spaces the next ones.
bool cGoogleDriveHandler::beginChangeRead(const std::string& token, std::function<void()> ready) {
    if (!changeReader_) {
        HttpSettings settings = http.settings();
        settings.retry.tries = std::min(settings.retry.tries, 2);
        settings.retry.budgetSeconds = std::min(settings.retry.budgetSeconds, 10.0);
        changeReader_ = std::make_unique<ChangeFeedReader>(std::move(settings));
    }
    ChangeFeedSource source;
    source.pageUrl = [this](const std::string& t) { return changePageUrl(t); };
    source.bearerLine = bearerLine();
    return changeReader_->begin(token, std::move(source), std::move(ready));
}

// A read refused for its token renews the token here, for the next poll.
std::optional<ChangeRead> cGoogleDriveHandler::takeChangeRead() {
    if (!changeReader_) return std::nullopt;
    std::optional<ChangeRead> read = changeReader_->take();
    if (read && read->failure == CloudFailure::Refused && refreshToken != nullptr) renewAccess();
    return read;
}

bool cGoogleDriveHandler::changesPage(const std::string& token, ChangePage& page) {
    if (!beginOperation()) return false;
    std::string url = changePageUrl(token);
    HttpResult r = runWithToken(HttpRequest::get(url, {bearerLine()}));
    if (!r.succeeded() || !r.answered()) return failWith(r);
    std::string error;
    if (!readChangePage(replyText(), page, error)) {
        logLine("a page of the change feed that is not a complete change list: " + error);
        return fail(CloudFailure::Service);
    }
    logLeftOut(kChangeLeftOut, page.skipped);
    return true;
}

// The root folder is dated as the drive's root folder, or with the mount time
// when the service does not say.
void cGoogleDriveHandler::takeRootDate() {
    DriveItem root;
    DateStamp parsed;
    if (fetchItem(cString("root"), root) == 1 && parseDate(root.modifiedDate.c_str(), &parsed)) {
        rootNode.modifiedDate = root.modifiedDate.c_str();
        return;
    }
    DateStamp now;
    DateStampNow(&now);
    time_t seconds = static_cast<time_t>(UnixSecondsFromDateStamp(now));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    rootNode.modifiedDate = text;
}
