#include "backend/cloud_handler.h"

#include "support/character_set.h"
#include "support/control_files.h"

#include <cstdio>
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

void cCloudHandler::init() {}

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

bool cCloudHandler::fetchItem(const cString&, DriveItem&, bool&) {
    return false;
}

bool cCloudHandler::isAuthorised() {
    return authorised;
}

void cCloudHandler::logLine(const std::string& line) {
    if (logSink)
        logSink(line);
    else
        std::fprintf(stderr, "cirrusvol: %s\n", line.c_str());
}
