#include "backend/cloud_handler.h"

#include "backend/settings.h"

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

bool cCloudHandler::isAuthorised() {
    return authorised;
}

bool cCloudHandler::uploadContent(CloudNode*, const ContentSource&, const cString&) {
    lastFailure = CloudFailure::Other;
    return false;
}

bool cCloudHandler::setModifiedDate(CloudNode*, const cString&) {
    lastFailure = CloudFailure::Other;
    return false;
}
