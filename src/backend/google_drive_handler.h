#pragma once
// The Google Drive (REST API version 2) back-end.
#include "backend/cloud_failure.h"
#include "backend/cloud_handler.h"
#include "backend/generated_ids.h"
#include "backend/http_layer.h"
#include "backend/json_reader.h"
#include "backend/listing_fetch.h"
#include "backend/listing_scope.h"
#include "backend/network_workers.h"
#include "backend/settings.h"
#include "backend/upload_queue.h"
#include "backend/upload_sender.h"
#include "volume/drive_item_node.h"
#include "volume/write_back.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct DriveItem;

// The folder id whose listing is everything in the drive's trash (the trash
// folder's id, volume/trash_folder.h).
inline constexpr const char* kTrashListing = "#trash";

// The MIME type of folders.
inline constexpr const char* kFolderType = "application/vnd.google-apps.folder";

// A sign-in request's outcome, its reply read as JSON when it is one object.
struct SignInReply {
    HttpResult result;
    JsonValue body;
    bool readable = false;
    // A 2xx reply that reads as one JSON object.
    bool usable() const { return result.succeeded() && readable; }
    // The string member key, or "" (also when it is no string).
    std::string text(const char* key) const;
};

class cGoogleDriveHandler : public cCloudHandler {
  public:
    explicit cGoogleDriveHandler(InstallationConfig config);
    ~cGoogleDriveHandler() override;
    void init() override;
    void specialFile(const cString& name) override;
    void auth(bool refresh) override;
    bool isAuthorised() override;
    bool listFolder(const cString& folderId) override;
    bool beginListing(const cString& folderId, std::function<void()> ready) override;
    ListingState takeListing(const cString& folderId) override;
    bool downloadRange(const cString& url, int64_t offset, int32_t length, uint8_t* destination,
                       int32_t* received = nullptr) override;
    bool downloadExport(const cString& url, CloudNode* node, ContentSink& sink) override;
    bool createFolder(CloudNode* node) override;
    bool createEntry(CloudNode* node) override;
    bool upload(CloudNode* node, cBuffer* buffer) override;
    bool updateEntry(CloudNode* node, uint32_t changes) override;
    bool deleteEntry(CloudNode* node) override;
    bool about() override;
    bool openRoot() override;
    bool changesStartToken(std::string& token) override;
    bool changesPage(const std::string& token, ChangePage& page) override;
    bool beginChangeRead(const std::string& token, std::function<void()> ready) override;
    std::optional<ChangeRead> takeChangeRead() override;
    int fetchItem(const cString& id, DriveItem& item) override;
    bool uploadContent(CloudNode* node, const ContentSource& content,
                       const cString& modifiedDate) override;
    bool setModifiedDate(CloudNode* node, const cString& modifiedDate) override;
    bool setExecutable(CloudNode* node, bool executable) override;
    bool serverReach(bool& offline, double& since, std::string& why) const override;
    std::string signInTrouble() const override;
    bool copyFile(const CloudNode* source, CloudNode* copy) override;
    bool beginDownload(std::shared_ptr<BackgroundDownload> job,
                       std::function<void()> ready) override;
    bool beginExport(std::shared_ptr<BackgroundExport> job, std::function<void()> ready) override;
    // The download workers (made at the first use) for a transfer from url,
    // or none when the token may not go there or nobody is signed in.
    NetworkWorkers* downloadWorkersFor(const std::string& url);
    bool beginQuotaRead(std::function<void()> ready) override;
    ListingState takeQuotaRead() override;
    std::unique_ptr<ReadAhead> openReadAhead(const CloudNode* node,
                                             std::function<void()> ready) override;

    void* requesterInterface = nullptr;
    bool ocrEnabled = false;

    // The installation's values (client, key, hosts, extra CA).
    const InstallationConfig& config() const { return config_; }
    // How content is uploaded (from the configuration; defaults for bad values).
    UploadSettings uploadSettings;
    // Ids for new files and folders, shared with the upload threads.
    std::shared_ptr<GeneratedIds> generatedIds = std::make_shared<GeneratedIds>();
    // Sent with the exchange of the client code: the verifier of the code
    // challenge the consent address carried (login), or "" for none.
    std::string codeVerifier;

    void startUploads() override;
    void renewUploadSignIn() override;

  private:
    void openContentCache();
    // The access token's header line as the upload threads send it.
    struct SharedBearer {
        std::mutex lock;
        std::string line; // guarded by lock
    };
    std::shared_ptr<SharedBearer> uploadBearer_ = std::make_shared<SharedBearer>();
    UploadWork uploadWork();
    // The longest export read (export_max_size).
    int64_t exportMaxSize_ = kDefaultExportMaxSize;
    // The change feed's own thread and connection, made at the first read.
    std::unique_ptr<ChangeFeedReader> changeReader_;
    std::string changePageUrl(const std::string& token) const;
    // A sign-in lost while mounted (the drive refused the refresh token, or the
    // grant was revoked): tried again at most every kSignInRetrySeconds with the
    // token files as they are now, so that a new `cirrusvol login` takes effect
    // without a remount. Task process only.
    static constexpr int64_t kSignInRetrySeconds = 10;
    bool wasAuthorised_ = false; // signed in at least once: a lost sign-in is tried again
    bool signInLost_ = false;    // told in the log; requesters stay quiet until it is back
    bool signInRefused_ = false; // the last sign-in step was answered with a refusal
    int64_t nextSignInTry_ = 0;  // on secondsClock
    void signInAgain();
    void noteSignIn();
    // Sign-in steps (auth).
    bool loadSignInFiles();
    void checkHeldToken();
    void refreshAccessToken();
    void exchangeClientCode();
    void confirmAccessToken();
    HttpResult validateToken();
    // A sign-in form; idempotent when sending it twice does no harm (a one-time
    // code is spent by the first).
    HttpResult postForm(const std::string& url, std::string form, bool idempotent);
    // After a 401: a refreshed and confirmed access token's bearer line, or "".
    std::string renewAccess();
    SignInReply signInReply(const HttpResult& r) const;
    void setExpiry(const SignInReply& answer);
    void showFormatted(const char* format, const char* a = "", const char* b = "");
    void storeToken(const cString& path, const cString& value);

    void takeRootDate();
    // The root folder of the shared drive named name, as drives.list gives it
    // (the first of that name): 1 found, 0 none, -1 the listing failed.
    int findDrive(const std::string& name, DriveItem& drive);
    // The address of a page of scope's listing, page token "" for the first.
    std::string listingPageUrl(const ListingScope& scope, const std::string& pageToken) const;
    // What the listing of folderId covers ("root": the volume's root), read
    // from the pool on the task process.
    ListingScope listingScopeOf(const std::string& folderId);
    // Every page of scope's listing, read as its kind needs; any thread.
    ListingFetch fetchListing(const ListingScope& scope,
                              const std::function<HttpResult(const HttpRequest&)>& run,
                              const cReplyText& replyTo, const std::string& bearer) const;
    bool applyListing(const std::string& folderId, ListingFetch& fetch);
    // Network work beside the task process (made at the first listing), and the
    // listings it runs, by folder id ("root" for the root). Task process only.
    static constexpr int kNetworkWorkers = 3;
    std::unique_ptr<NetworkWorkers> workers_;
    std::unordered_map<std::string, std::shared_ptr<ListingJob>> listings_;
    std::unordered_set<std::string> listingsRenewed_; // asked again after a renewal
    // The quota read begun and not yet taken (drive_quota.cpp); task process only.
    std::shared_ptr<struct QuotaRead> quotaRead_;
    // Downloads beside the task process (small files whole): workers of their
    // own, so that downloads that stall hold up no listing. Made at the first
    // download; task process only.
    static constexpr int kDownloadWorkers = 4;
    std::unique_ptr<NetworkWorkers> downloads_;
    // "Authorization: Bearer " and the access token: every Drive API request sends it.
    std::string bearerLine() const;
    // Runs request, which carries the access token, unless its URL may not
    // carry it (tokenMayGoTo): then nothing is sent, a log line says why, and
    // the result is a transfer that never completed.
    HttpResult runWithToken(const HttpRequest& request);
    // The same for a request of a change command whose requests go beside the
    // task process (beside.active()): its answer when an earlier run of the
    // command had it sent, else sent on a network worker (or waiting for the
    // requests on their way) with the command parked and the request never
    // sent as its result (drive_beside.cpp).
    HttpResult runBeside(const HttpRequest& request);
    // The request may go beside: its reply is text and it carries nothing of
    // the task process (no body source, no callbacks).
    static bool mayGoBeside(const HttpRequest& request);
    void postBeside(std::shared_ptr<BesideRequest> request);
    // Runs request, a change of node's metadata, naming the version this volume
    // last saw (If-Match: node's etag) unless conflicts=overwrite or the node
    // has none. Refused as changed elsewhere since (412), the node's version is
    // read again and the change sent once more on it: a change of metadata
    // replaces nobody's content, and the log says so. The node's etag is then
    // the version the change was sent on (for ownVersionMoved once it is done).
    HttpResult runMatched(HttpRequest request, CloudNode* node);
    // The reply text of the last request.
    std::string_view replyText() const { return std::string_view(reply.c_str(), reply.received); }
    // Starts a cloud operation: failure None, then true when signed in (else
    // failure Refused and false).
    bool beginOperation();
    // Sets failure to kind and returns false.
    bool fail(CloudFailure kind);
    // Fails with the kind the exchange r stands for.
    bool failWith(const HttpResult& r);
    // The trash reply names the entry as trashed.
    bool replyShowsTrashed();
    // After a request whose answer was lost or unusable (lost_replies.cpp): looks
    // up whether the change took effect and, when it did, fills node as the
    // answer would have. False when it did not, or when the lookup fails. A
    // create is found by the generated id it carried.
    bool adoptCreatedEntry(CloudNode* node);
    bool confirmRenamed(CloudNode* node, const std::string& title);
    bool confirmTrashed(CloudNode* node);
    // "key=" and the API key, for the query of a Drive API request.
    std::string keyParameter() const;
    // The same after "supportsAllDrives=true&": the query of every request
    // that names a file or puts one into a folder, so that a shared drive's
    // items are found (the service answers 404 for them without it).
    std::string itemParameters() const;

    // Uploads (drive_uploads.cpp): the link of uploads on the task process's
    // handle, the fetch of generated ids on a link, and a new node's generated
    // id (taken once, kept for every repeat; false with failure set when none
    // could be fetched).
    UploadLink taskLink();
    GeneratedIds::Fetch idFetch(const UploadLink& link) const;
    bool takeNewId(CloudNode* node);

    InstallationConfig config_;
};

// The request path's settings from the installation's.
HttpSettings HttpSettingsFor(const InstallationConfig& config);

// Fills node from the one file resource that text holds whole. False, with a
// log line and the node unchanged, when text is no file resource the volume can
// use (see readDriveItem).
bool parseItem(cCloudHandler& h, std::string_view text, CloudNode* node);
// The seconds clock of sign-in: from the DOS date stamp, in 32-bit arithmetic
// widened with its sign.
int64_t secondsClock();
