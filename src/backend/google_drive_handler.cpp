#include "backend/google_drive_handler.h"
#include "base/ascii.h"

#include "backend/http_layer.h"
#include "backend/json_scanner.h"
#include "backend/settings.h"
#include "backend/url_encoding.h"
#include "base/log.h"
#include "platform/dos_time.h"
#include "support/control_files.h"
#include "support/dates.h"
#include "support/local_files.h"
#include "volume/folder_names.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
constexpr const char* kFolderType = "application/vnd.google-apps.folder";
constexpr const char* kJsonContentLine = "Content-Type: application/json";
// Entries asked for per listing page.
constexpr int kListingPageSize = 16;
// Ranges up to this length come through the reply text, so that a whole-content
// 200 reply from offset 0 can be cut to the length; longer ones go straight into
// the caller's memory.
constexpr int32_t kLongestRangeThroughReply = 65535;
// Sign-in endpoints: the token endpoint on the accounts host, the token check on
// the API host.
constexpr const char* kTokenPath = "/o/oauth2/token";
constexpr const char* kTokenInfoPath = "/oauth2/v1/tokeninfo";
// Sign-in messages are cut to this many bytes, the zero included.
constexpr size_t kMessageBytes = 4096;

// The words for a sign-in request that brought no usable answer.
const char* failureText(const HttpResult& r) {
    return r.completed ? "the reply was empty"
                       : curl_easy_strerror(static_cast<CURLcode>(r.curlCode));
}
} // namespace

std::string jsonEscape(const char* text) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", *p);
            out += escape;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

int64_t secondsClock() {
    DateStamp now;
    DateStampNow(&now);
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(DateStampSeconds(now))));
}

cGoogleDriveHandler::cGoogleDriveHandler(InstallationConfig config) : config_(std::move(config)) {
    ocrEnabled = false;
    http.setExtraCaFile(config_.caFile);
    std::string ignored; // a start-up with bad values has been refused before
    ReadUploadSettings(config_, uploadSettings, ignored);
    exportFormats.set(config_.exportFormats, ignored);
}

cGoogleDriveHandler::~cGoogleDriveHandler() = default;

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
}

void cGoogleDriveHandler::specialFile(const cString& name) {
    if (isControlName(name, "@ocr"))
        runOcr(ocrEnabled);
    else
        cCloudHandler::specialFile(name);
}

// --- sign-in ---

void cGoogleDriveHandler::showFormatted(const char* format, const char* a, const char* b) {
    char text[kMessageBytes];
    std::snprintf(text, sizeof text, format, a, b);
    showMessage(text);
}

std::string cGoogleDriveHandler::bearerLine() const {
    return std::string("Authorization: Bearer ") + (accessToken != nullptr ? accessToken : "");
}

std::string cGoogleDriveHandler::keyParameter() const {
    return "key=" + percentEncode(config_.apiKey.c_str());
}

void cGoogleDriveHandler::setExpiry() {
    const char* cursor = reply.c_str();
    jsonInt(cursor, "\"expires_in\":", expiresIn);
    expiry = secondsClock() + expiresIn;
}

HttpResult cGoogleDriveHandler::postForm(const std::string& url, std::string form) {
    return runRequest(*this, HttpRequest::post(url, std::move(form)));
}

HttpResult cGoogleDriveHandler::validateToken() {
    return postForm(config_.apiHost + kTokenInfoPath,
                    "access_token=" + percentEncode(accessToken != nullptr ? accessToken : ""));
}

bool cGoogleDriveHandler::tokenValue(const char* key, cString& out) {
    const char* found = std::strstr(reply.c_str(), key);
    if (found == nullptr) return false;
    const char* cursor = found + std::strlen(key);
    while (*cursor != 0 && *cursor != '"') cursor++;
    if (*cursor == 0) return false;
    cursor++;
    readToken(cursor, out, '"');
    return true;
}

void cGoogleDriveHandler::storeToken(const cString& path, const cString& value) {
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
    HttpResult r = validateToken();
    if (!r.answered()) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s", failureText(r));
    } else if (std::strstr(reply.c_str(), "invalid_token") == nullptr) {
        setExpiry();
        authorised = true;
    } else {
        refreshAccessToken();
    }
}

void cGoogleDriveHandler::refreshAccessToken() {
    HttpResult r =
        postForm(config_.accountsHost + kTokenPath,
                 "client_secret=" + percentEncode(config_.clientSecret.c_str()) +
                     "&grant_type=refresh_token&refresh_token=" + percentEncode(refreshToken) +
                     "&client_id=" + percentEncode(config_.clientId.c_str()));
    if (!r.completed) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s\n%s",
                      failureText(r), reply.c_str());
    } else if (std::strstr(reply.c_str(), "\"access_token\"") != nullptr) {
        setExpiry();
        cString token;
        tokenValue("\"access_token\"", token);
        storeToken(accessTokenPath, token);
        reloadTokenFile(accessTokenPath, accessToken);
    } else {
        showFormatted("cGoogleDriveHandler::auth() failed\n%s", reply.c_str());
    }
}

void cGoogleDriveHandler::exchangeClientCode() {
    HttpResult r = postForm(config_.accountsHost + kTokenPath,
                            "code=" + percentEncode(clientCode) +
                                "&redirect_uri=" + percentEncode(config_.redirectUri.c_str()) +
                                "&client_id=" + percentEncode(config_.clientId.c_str()) +
                                "&scope=" + percentEncode(DriveScope(config_).c_str()) +
                                "&client_secret=" + percentEncode(config_.clientSecret.c_str()) +
                                "&grant_type=authorization_code");
    if (!r.completed) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s", failureText(r));
    } else if (std::strstr(reply.c_str(), "\"access_token\"") != nullptr &&
               std::strstr(reply.c_str(), "\"refresh_token\"") != nullptr) {
        cString access, refreshValue;
        tokenValue("\"access_token\"", access);
        tokenValue("\"refresh_token\"", refreshValue);
        storeToken(accessTokenPath, access);
        storeToken(refreshTokenPath, refreshValue);
        reloadTokenFile(accessTokenPath, accessToken);
        reloadTokenFile(refreshTokenPath, refreshToken);
    } else {
        showFormatted("cGoogleDriveHandler::auth() failed (first time login)\n%s", reply.c_str());
    }
}

void cGoogleDriveHandler::confirmAccessToken() {
    HttpResult r = validateToken();
    if (!r.answered()) {
        showFormatted("cGoogleDriveHandler::auth() curl_easy_perform() failed: %s\n%s",
                      failureText(r), reply.c_str());
    } else if (std::strstr(reply.c_str(), "invalid_token") != nullptr) {
        showFormatted("cGoogleDriveHandler::auth() invalid token\n%s", reply.c_str());
    } else {
        setExpiry();
        authorised = true;
    }
}

bool cGoogleDriveHandler::isAuthorised() {
    if (!authorised) return false;
    if (secondsClock() < expiry) return true;
    LogInfo("sign-in: the access token has expired; refreshing it");
    authorised = false;
    auth(true);
    return authorised;
}

// --- listing ---

void parseItem(cCloudHandler& h, const char* text, CloudNode* node) {
    const char* cursor = text;
    cString value;
    jsonString(cursor, "\"id\":", node->id);
    jsonString(cursor, "\"iconLink\":", node->iconLink);
    // The node keeps the drive's title exactly; its shown name changes only with it.
    jsonString(cursor, "\"title\":", value);
    bool retitled = !value.sameText(node->driveTitle) || node->title.empty();
    node->driveTitle = value;
    jsonString(cursor, "\"mimeType\":", node->mimeType);
    if (node->mimeType.sameText(kFolderType)) node->isFolder = 1;
    jsonString(cursor, "\"modifiedDate\":", node->modifiedDate);
    jsonString(cursor, "\"parentLink\":", value);
    bool isRoot = false;
    jsonBool(cursor, "\"isRoot\":", isRoot);
    if (!isRoot) {
        std::string link = value.c_str(), last;
        size_t start = 0;
        while (start <= link.size()) {
            size_t slash = link.find('/', start);
            std::string part =
                link.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (!part.empty()) last = part;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        node->parentId = last.c_str();
    }
    cursor = text;
    jsonInt64(cursor, "\"fileSize\":", node->fileSize);
    cursor = text;
    jsonString(cursor, "\"downloadUrl\":", node->downloadUrl);
    cursor = text;
    // Re-filling a node from a create or update reply must not repeat its links.
    node->exportLinks.clear();
    jsonLinks(cursor, "\"exportLinks\":", node->exportLinks);
    nameFromDrive(h, node, retitled);
}

bool cGoogleDriveHandler::parsePage(char* cursor, uint32_t received) {
    const char* start = cursor;
    const char* c = cursor;
    jsonSeek(c, "\"items\":");
    const char* marker = "\"kind\": \"drive#file\",";
    std::vector<char*> entries;
    for (;;) {
        jsonSeek(c, marker);
        if (*c == 0 || static_cast<uint32_t>(c - start) >= received) break;
        entries.push_back(const_cast<char*>(c));
        c++;
    }
    for (size_t i = 1; i < entries.size(); ++i) entries[i][-1] = 0;
    for (char* entry : entries) {
        auto node = std::make_unique<CloudNode>();
        parseItem(*this, entry, node.get());
        if (!appendNode(node.get())) return false;
        node.release();
    }
    return true;
}

// One page of the listing: appends its entries and leaves the next page's token
// in pageToken ("" after the last page). False for a failed transfer or a reply
// that is not a file list (an empty one included).
bool cGoogleDriveHandler::listPage(const std::string& parentCondition, std::string& pageToken) {
    std::string url = config_.apiHost +
                      "/drive/v2/files?maxResults=" + std::to_string(kListingPageSize) +
                      (pageToken.empty() ? "" : "&pageToken=" + percentEncode(pageToken.c_str())) +
                      "&q=trashed%3Dfalse" + parentCondition + "&" + keyParameter();
    pageToken.clear();
    HttpResult r = runRequest(*this, HttpRequest::get(url, {bearerLine()}));
    if (!r.answered() || std::strstr(reply.c_str(), "\"kind\": \"drive#fileList\",") == nullptr)
        return false;
    const char* cursor = reply.c_str();
    cString token;
    jsonString(cursor, "\"nextPageToken\":", token);
    if (token.empty()) cursor = reply.c_str();
    pageToken = token.c_str();
    uint32_t offset = static_cast<uint32_t>(cursor - reply.c_str());
    return parsePage(reply.data() + offset, reply.received - offset);
}

bool cGoogleDriveHandler::listFolder(const cString& folderId) {
    if (!isAuthorised()) return false;
    std::string parentCondition;
    if (folderId.sameText("root"))
        parentCondition = "+and+'root'+in+parents";
    else if (!folderId.empty())
        parentCondition = "+and+'" + percentEncode(folderId.c_str()) + "'+in+parents";
    uint32_t before = nodes.count();
    std::string pageToken;
    bool ok;
    do {
        ok = listPage(parentCondition, pageToken);
    } while (ok && !pageToken.empty());
    if (!ok) {
        // Withdraw what the earlier pages appended, so a retry shows no entry twice.
        while (nodes.count() > before) {
            CloudNode* node = nodes[nodes.count() - 1];
            detachNode(node);
            std::unique_ptr<CloudNode> owned(node);
        }
    }
    return ok;
}

// --- transfers ---

bool cGoogleDriveHandler::downloadRange(const cString& url, int64_t offset, int32_t length,
                                        uint8_t* destination, int32_t* received) {
    if (received != nullptr) *received = 0;
    if (!isAuthorised() || url.empty() || length <= 0 || offset < 0) return false;
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%lld-%lld", static_cast<long long>(offset),
                  static_cast<long long>(offset + length - 1));
    HttpRequest request = HttpRequest::get(url.c_str(), {bearerLine(), range});
    bool direct = length > kLongestRangeThroughReply;
    if (direct) request.into = ReplyTarget::toMemory(destination, static_cast<uint32_t>(length));
    HttpResult r = runRequest(*this, request);
    // 206 carries the range; 200 the whole content, right only from offset 0.
    if (!r.completed || !(r.status == 206 || (r.status == 200 && offset == 0))) return false;
    uint32_t got = r.received;
    if (got > static_cast<uint32_t>(length)) got = static_cast<uint32_t>(length);
    if (!direct) std::memcpy(destination, reply.c_str(), got);
    if (received != nullptr) *received = static_cast<int32_t>(got);
    return true;
}

bool cGoogleDriveHandler::downloadToBuffer(const cString& url, CloudNode* node, cBuffer* buffer) {
    if (!isAuthorised() || node == nullptr || buffer == nullptr || url.empty()) return false;
    HttpRequest request = HttpRequest::get(url.c_str(), {bearerLine()});
    request.into = ReplyTarget::toBuffer(buffer);
    HttpResult r = runRequest(*this, request);
    if (!r.completed || r.status != 200) return false;
    buffer->size = buffer->position;
    return true;
}

bool cGoogleDriveHandler::createFolder(CloudNode* node) {
    return createEntry(node);
}

bool cGoogleDriveHandler::createEntry(CloudNode* node) {
    if (!isAuthorised() || node == nullptr) return false;
    if (node->driveTitle.empty()) localToUtf8(node->title, node->driveTitle);
    std::string title = jsonEscape(node->driveTitle.c_str());
    const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
    std::string parentJson = jsonEscape(parent);
    std::string body = node->isFolder
                           ? "{\n \"title\": \"" + title + "\",\n \"parents\": [{\"id\":\"" +
                                 parentJson + "\"}],\n \"mimeType\": \"" + kFolderType + "\"\n}"
                           : "{\n \"title\": \"" + title + "\",\n \"parents\": [{\"id\":\"" +
                                 parentJson + "\"}]\n}";
    HttpResult r =
        runRequest(*this, HttpRequest::post(config_.apiHost + "/drive/v2/files?" + keyParameter(),
                                            body, {bearerLine(), kJsonContentLine}));
    // An error reply, or none, must not empty the node's fields.
    if (!r.succeeded() || !r.answered()) return false;
    parseItem(*this, reply.c_str(), node);
    return true;
}

bool cGoogleDriveHandler::upload(CloudNode* node, cBuffer* buffer) {
    if (node == nullptr || buffer == nullptr || node->id.empty()) return false;
    return uploadContent(node, *buffer, cString());
}

bool cGoogleDriveHandler::updateEntry(CloudNode* node, uint32_t changes) {
    if (!isAuthorised() || node == nullptr || changes == 0) return false;
    bool trash = (changes & kUpdateTrash) != 0;
    std::string body = "{\n \"id\":\"" + jsonEscape(node->id.c_str()) + "\"";
    if (trash) {
        body += ",\n \"labels\": {\n  \"trashed\": true\n }";
    } else {
        // Only what changed is sent: a move keeps the drive's title as it is.
        if (changes & kUpdateTitle)
            body += ",\n \"title\": \"" + jsonEscape(node->driveTitle.c_str()) + "\"";
        const char* parent = node->parentId.empty() ? "root" : node->parentId.c_str();
        if (changes & kUpdateParent)
            body += ",\n \"parents\": [{\"id\":\"" + jsonEscape(parent) + "\"}]";
    }
    body += "\n}";
    std::string url = config_.apiHost + "/drive/v2/files/" + percentEncode(node->id.c_str()) + "?" +
                      keyParameter();
    HttpResult r =
        runRequest(*this, HttpRequest::patch(url, body, {kJsonContentLine, bearerLine()}));
    if (!r.succeeded() || std::strstr(reply.c_str(), "\"error\":") != nullptr) return false;
    // Trashing reads nothing from the reply; a rename or move re-reads the node from it.
    if (trash) return true;
    if (!r.answered()) return false;
    parseItem(*this, reply.c_str(), node);
    return true;
}

bool cGoogleDriveHandler::about() {
    if (!isAuthorised()) return false;
    HttpResult r =
        runRequest(*this, HttpRequest::get(config_.apiHost + "/drive/v2/about?" + keyParameter(),
                                           {bearerLine()}));
    if (!r.succeeded() || !r.answered()) return false;
    const char* cursor = reply.c_str();
    jsonString(cursor, "\"emailAddress\":", accountEmail);
    jsonInt64(cursor, "\"quotaBytesTotal\":", quotaTotal);
    jsonInt64(cursor, "\"quotaBytesUsed\":", quotaUsed);
    takeRootDate();
    return true;
}

// The root folder is dated as the drive's root folder, or with the mount time
// when the service does not say.
void cGoogleDriveHandler::takeRootDate() {
    HttpResult r = runRequest(
        *this, HttpRequest::get(config_.apiHost + "/drive/v2/files/root?" + keyParameter(),
                                {bearerLine()}));
    cString date;
    if (r.succeeded() && r.answered()) {
        const char* cursor = reply.c_str();
        jsonString(cursor, "\"modifiedDate\":", date);
    }
    DateStamp parsed;
    if (parseDate(date.c_str(), &parsed)) {
        rootNode.modifiedDate = date;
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
