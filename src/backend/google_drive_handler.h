#pragma once
// The Google Drive (REST API version 2) back-end.
#include "backend/cloud_handler.h"
#include "backend/http_layer.h"
#include "backend/settings.h"

class cGoogleDriveHandler : public cCloudHandler {
  public:
    explicit cGoogleDriveHandler(InstallationConfig config);
    ~cGoogleDriveHandler() override;
    void init() override;
    void specialFile(const cString& name) override;
    void auth(bool refresh) override;
    bool isAuthorised() override;
    bool listFolder(const cString& folderId) override;
    bool downloadRange(const cString& url, int64_t offset, int32_t length, uint8_t* destination,
                       int32_t* received = nullptr) override;
    bool downloadToBuffer(const cString& url, CloudNode* node, cBuffer* buffer) override;
    bool createFolder(CloudNode* node) override;
    bool createEntry(CloudNode* node) override;
    bool upload(CloudNode* node, cBuffer* buffer) override;
    bool updateEntry(CloudNode* node, uint32_t changes) override;
    bool about() override;
    bool uploadContent(CloudNode* node, const ContentSource& content,
                       const cString& modifiedDate) override;
    bool setModifiedDate(CloudNode* node, const cString& modifiedDate) override;

    void* requesterInterface = nullptr;
    bool ocrEnabled = false;

    // The installation's values (client, key, hosts, extra CA).
    const InstallationConfig& config() const { return config_; }
    // How content is uploaded (from the configuration; defaults for bad values).
    UploadSettings uploadSettings;

  private:
    // Sign-in steps (auth).
    bool loadSignInFiles();
    void checkHeldToken();
    void refreshAccessToken();
    void exchangeClientCode();
    void confirmAccessToken();
    HttpResult validateToken();
    HttpResult postForm(const std::string& url, std::string form);
    void setExpiry();
    void showFormatted(const char* format, const char* a = "", const char* b = "");
    bool tokenValue(const char* key, cString& out);
    void storeToken(const cString& path, const cString& value);

    void takeRootDate();
    bool listPage(const std::string& parentCondition, std::string& pageToken);
    bool parsePage(char* cursor, uint32_t received);
    // "Authorization: Bearer " and the access token: every Drive API request sends it.
    std::string bearerLine() const;
    // "key=" and the API key, for the query of a Drive API request.
    std::string keyParameter() const;

    // Uploads (drive_uploads.cpp).
    enum class SessionEnd { Stored, Expired, Failed };
    bool uploadMedia(CloudNode* node, const ContentSource& content);
    bool uploadResumable(CloudNode* node, const ContentSource& content, const cString& date);
    bool startSession(CloudNode* node, int64_t total, const cString& date, std::string& location);
    SessionEnd sendChunks(CloudNode* node, const std::string& location,
                          const ContentSource& content);
    // Takes a file resource that answered an upload into node; false when the
    // request failed or brought none (lastFailure set).
    bool takeUploadReply(CloudNode* node, const HttpResult& r, int64_t total);

    InstallationConfig config_;
};

// A text as the contents of a JSON string: quote, backslash and control
// characters escaped.
std::string jsonEscape(const char* text);

// Fills node from one file resource of a reply (its text ends at the entry's end).
void parseItem(cCloudHandler& h, const char* text, CloudNode* node);
// The seconds clock of sign-in: from the DOS date stamp, in 32-bit arithmetic
// widened with its sign.
int64_t secondsClock();
