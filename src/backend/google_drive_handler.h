#pragma once
// The Google Drive (REST API version 2) back-end.
#include "backend/cloud_handler.h"
#include "backend/http_layer.h"
#include "backend/settings.h"

#include <string_view>

class cGoogleDriveHandler : public cCloudHandler {
  public:
    explicit cGoogleDriveHandler(InstallationConfig config);
    ~cGoogleDriveHandler() override;
    void init() override;
    void specialFile(const cString& name) override;
    void auth(bool refresh) override;
    bool isAuthorised() override;
    bool listFolder(const cString& folderId) override;
    bool downloadRange(const cString& url, int32_t offset, int32_t length, uint8_t* destination,
                       int32_t* received = nullptr) override;
    bool downloadToBuffer(const cString& url, CloudNode* node, cBuffer* buffer) override;
    bool createFolder(CloudNode* node) override;
    bool createEntry(CloudNode* node) override;
    bool upload(CloudNode* node, cBuffer* buffer) override;
    bool updateEntry(CloudNode* node, bool rename, bool trash) override;
    bool about() override;
    bool changesStartToken(std::string& token) override;
    bool changesPage(const std::string& token, ChangePage& page) override;
    bool fetchItem(const cString& id, DriveItem& item, bool& gone) override;

    void* requesterInterface = nullptr;
    bool ocrEnabled = false;

    // The installation's values (client, key, hosts, extra CA).
    const InstallationConfig& config() const { return config_; }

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

    bool listPage(const std::string& query, const std::string* listedParent,
                  std::string& pageToken);
    // "Authorization: Bearer " and the access token: every Drive API request sends it.
    std::string bearerLine() const;
    // Runs request, which carries the access token, unless its URL may not
    // carry it (tokenMayGoTo): then nothing is sent, a log line says why, and
    // the result is a transfer that never completed.
    HttpResult runWithToken(const HttpRequest& request);
    // "key=" and the API key, for the query of a Drive API request.
    std::string keyParameter() const;

    InstallationConfig config_;
};

struct DriveItem;
// Fills node from item: the title converted to a local name, the parent "" for
// the root's entries.
void fillNode(cCloudHandler& h, const DriveItem& item, CloudNode* node);
// Fills node from the one file resource that text holds whole. False, with a
// log line and the node unchanged, when text is no file resource the volume can
// use (see readDriveItem).
bool parseItem(cCloudHandler& h, std::string_view text, CloudNode* node);
// The seconds clock of sign-in: from the DOS date stamp, in 32-bit arithmetic
// widened with its sign.
int64_t secondsClock();
