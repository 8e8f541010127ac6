/*
 * Holds the handler's shared state and gives plain answers for the cloud operations: background
 * work is declined, and changes to the drive fail with CloudFailure::Service. Reading the change
 * feed is the exception, as beginChangeRead() does the whole read through changesPage() and keeps
 * the result for takeChangeRead(). Messages pass through logOnce() when repeats are to be held
 * back, and through logLine() in either case.
 */
#include "backend/cloud_handler.h"
#include "base/log.h"

#include "backend/settings.h"

#include "backend/read_ahead.h"

#include "backend/upload_queue.h"
#include "support/character_set.h"
#include "support/content_cache.h"
#include "support/control_files.h"
#include "support/spool_file.h"

#include <cstdlib>
#include <memory>

cCloudHandler::cCloudHandler() {
    rootNode.isFolder = 1;
    rootNode.title = "GoogleDrive";
    lockCount = 0;
}

cCloudHandler::~cCloudHandler() {
    // Each pointer is put in a unique_ptr that ends with the loop pass, which deletes the object.
    // The three strings below go to free() instead, so they must come from malloc() or its
    // relatives.
    for (cCodePage* page : codePages) std::unique_ptr<cCodePage> owned(page);
    codePages.clear();
    for (CloudNode* node : nodes) std::unique_ptr<CloudNode> owned(node);
    nodes.clear();
    std::free(accessToken);
    std::free(refreshToken);
    std::free(clientCode);
    accessToken = refreshToken = clientCode = nullptr;
}

void cCloudHandler::init() {
    cacheFolder = CacheFolder(InstallationConfig());
}

// A name that is neither of the two does nothing.
void cCloudHandler::specialFile(const cString& name) {
    if (isControlName(name, "@about"))
        runAbout(*this);
    else if (isControlName(name, "@benchmark"))
        runBenchmark(*this);
}

bool cCloudHandler::openRoot() {
    return true;
}

bool cCloudHandler::changesStartToken(std::string&) {
    return false;
}

bool cCloudHandler::changesPage(const std::string&, ChangePage&) {
    return false;
}

bool cCloudHandler::beginListing(const cString&, std::function<void()>) {
    return false;
}

ListingState cCloudHandler::takeListing(const cString&) {
    return ListingState::None;
}

bool cCloudHandler::callerGaveUp() const {
    // With no caller there is nobody who could ask to break, so the null test comes first and the
    // answer is false.
    return caller != nullptr && (SignalsOf(caller) & SIGBREAKF_CTRL_C) != 0;
}

// The read is over when this returns true, so takeChangeRead() can follow at once; the callback is
// not called.
bool cCloudHandler::beginChangeRead(const std::string& token, std::function<void()>) {
    // A result not yet taken blocks the next read, even one that ended in failure.
    if (changeRead_) return false;
    changeRead_ = ReadChangePages(token, [this](const std::string& t, ChangePage& page,
                                                CloudFailure& kind, std::string& why) {
        if (changesPage(t, page)) return true;
        // changesPage() returns only true or false, so the kind is whatever `failure` holds at
        // this moment.
        kind = failure;
        why = "the drive's change feed could not be read";
        return false;
    });
    return true;
}

std::optional<ChangeRead> cCloudHandler::takeChangeRead() {
    std::optional<ChangeRead> done = std::move(changeRead_);
    // Moving from an optional leaves it engaged; without the reset, beginChangeRead() would refuse
    // every later read.
    changeRead_.reset();
    return done;
}

int cCloudHandler::fetchItem(const cString&, DriveItem&) {
    return -1;
}

bool cCloudHandler::isAuthorised() {
    return authorised;
}

std::unique_ptr<ReadAhead> cCloudHandler::openReadAhead(const CloudNode*, std::function<void()>) {
    return nullptr;
}

bool cCloudHandler::beginDownload(std::shared_ptr<BackgroundDownload>, std::function<void()>) {
    // Declining also lets go of the shared record passed in, as nothing here keeps it.
    return false;
}

bool cCloudHandler::beginExport(std::shared_ptr<BackgroundExport>, std::function<void()>) {
    return false;
}

bool cCloudHandler::beginQuotaRead(std::function<void()>) {
    return false;
}

ListingState cCloudHandler::takeQuotaRead() {
    return ListingState::None;
}

void cCloudHandler::startUploads() {}

void cCloudHandler::renewUploadSignIn() {}

bool cCloudHandler::uploadContent(CloudNode*, const ContentSource&, const cString&) {
    // The kind is set before returning false because the calling volume operation picks its DOS
    // error from it; the other refused changes below do the same.
    failure = CloudFailure::Service;
    return false;
}

bool cCloudHandler::deleteEntry(CloudNode*) {
    failure = CloudFailure::Service;
    return false;
}

bool cCloudHandler::copyFile(const CloudNode*, CloudNode*) {
    failure = CloudFailure::Service;
    return false;
}

bool cCloudHandler::setExecutable(CloudNode*, bool) {
    failure = CloudFailure::Service;
    return false;
}

bool cCloudHandler::serverReach(bool&, double&, std::string&) const {
    // The output arguments stay untouched, so they mean nothing after false.
    return false;
}

std::string cCloudHandler::signInTrouble() const {
    return "";
}

bool cCloudHandler::setModifiedDate(CloudNode*, const cString&) {
    failure = CloudFailure::Service;
    return false;
}

void cCloudHandler::logLine(const std::string& line) {
    // A sink, when set, replaces the log altogether. Otherwise the line is passed as an argument
    // to "%s", so a percent sign in a file name is not read as a format.
    if (logSink)
        logSink(line);
    else
        LogWarning("%s", line.c_str());
}

void cCloudHandler::logLeftOut(const char* how, const std::vector<std::string>& whys) {
    // The key is the reason without `how`, so one reason met in two ways is logged once.
    for (const std::string& why : whys) logOnce(why, std::string(how) + ": " + why);
}

void cCloudHandler::logOnce(const std::string& key, const std::string& line) {
    // Emptying the full set bounds its memory, at the price that an earlier line may appear once
    // more. It happens before the insert, so the current key is remembered.
    if (loggedOnce.size() >= kLeftOutRemembered) loggedOnce.clear();
    if (loggedOnce.insert(key).second) logLine(line);
}
