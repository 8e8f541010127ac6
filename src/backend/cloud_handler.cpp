#include "backend/cloud_handler.h"

#include "backend/http_layer.h"
#include "support/character_set.h"
#include "support/control_files.h"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>

cCloudHandler::cCloudHandler() {
    curl = curl_easy_init();
    if (curl != nullptr) installWriteCallback(curl);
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
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl = nullptr;
}

void cCloudHandler::init() {}

void cCloudHandler::specialFile(const cString& name) {
    if (isControlName(name, "@about"))
        runAbout(*this);
    else if (isControlName(name, "@benchmark"))
        runBenchmark(*this);
}

bool cCloudHandler::isAuthorised() {
    return authorised;
}
