#include "backend/cloud_handler.h"
#include "base/log.h"

#include "backend/settings.h"

#include "backend/read_ahead.h"

#include "support/character_set.h"
#include "support/control_files.h"

#include <cstdlib>
#include <memory>

cCloudHandler::cCloudHandler() {
    rootNode.isFolder = 1;
    rootNode.title = "GoogleDrive";
    lockCount = 0;
}

cCloudHandler::~cCloudHandler() {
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

void cCloudHandler::specialFile(const cString& name) {
    if (isControlName(name, "@about"))
        runAbout(*this);
    else if (isControlName(name, "@benchmark"))
        runBenchmark(*this);
}

bool cCloudHandler::changesStartToken(std::string&) {
    return false;
}

bool cCloudHandler::changesPage(const std::string&, ChangePage&) {
    return false;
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

bool cCloudHandler::uploadContent(CloudNode*, const ContentSource&, const cString&) {
    failure = CloudFailure::Service;
    return false;
}

bool cCloudHandler::setModifiedDate(CloudNode*, const cString&) {
    failure = CloudFailure::Service;
    return false;
}

void cCloudHandler::logLine(const std::string& line) {
    if (logSink)
        logSink(line);
    else
        LogWarning("%s", line.c_str());
}
