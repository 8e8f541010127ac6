#pragma once
// A back-end with an in-memory drive, to drive the handler core without a
// network. Runs on the task process like the real one.
#include "backend/cloud_handler.h"
#include "base/ascii.h"
#include "volume/node_tree.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

class TestBackend : public cCloudHandler {
  public:
    struct Item {
        std::string id, title, parent; // parent "" is the root
        bool folder = false;
        int64_t size = 0;
        std::vector<std::string> exportLinks = {}; // a document: no download link
    };
    // The remote content and switches, set before mounting.
    static inline std::vector<Item> items;
    static inline bool failAuth = false;
    static inline bool failAbout = false;
    static inline std::atomic<int> destroyed{0};
    // The next failingExports exports fail, after leaving an error body in the
    // handle as a failed transfer does.
    static inline int failingExports = 0;
    // Asked before every upload (on the task process); false fails the upload.
    static inline std::function<bool(CloudNode*)> beforeUpload;
    // Every upload that succeeded: the node's title and the content sent.
    static inline std::vector<std::pair<std::string, std::string>> uploads;
    // Where spool files are made (the fixture's folder; empty: the default).
    static inline std::string spoolFolder;
    // Resets the switches above and the drive's items.
    static void reset(std::vector<Item> drive) {
        items = std::move(drive);
        failAuth = failAbout = false;
        failingExports = 0;
        beforeUpload = nullptr;
        uploads.clear();
    }

    ~TestBackend() override { destroyed++; }
    void init() override {
        cCloudHandler::init();
        if (!spoolFolder.empty()) cacheFolder = spoolFolder;
    }
    void auth(bool) override { authorised = !failAuth; }
    bool listFolder(const cString& folderId) override {
        std::string parent = folderId.sameText("root") ? "" : folderId.c_str();
        for (const Item& item : items) {
            if (item.parent != parent) continue;
            auto* node = new CloudNode(); // owned by the pool from appendNode on
            node->id = item.id.c_str();
            node->title = item.title.c_str();
            node->driveTitle = item.title.c_str();
            node->lowerTitle = item.title.c_str();
            foldAsciiLetters(node->lowerTitle.data());
            node->parentId = item.parent.c_str();
            node->isFolder = item.folder;
            node->fileSize = item.size;
            for (const std::string& link : item.exportLinks) node->exportLinks.add(link.c_str());
            if (item.exportLinks.empty()) node->downloadUrl = ("mem:" + item.id).c_str();
            appendNode(node);
        }
        return true;
    }
    bool downloadRange(const cString&, int64_t offset, int32_t length, uint8_t* destination,
                       int32_t* received) override {
        for (int32_t i = 0; i < length; ++i) destination[i] = static_cast<uint8_t>(offset + i);
        if (received) *received = length;
        return true;
    }
    // The export of a link is the text "export of " and the link.
    bool downloadExport(const cString& url, CloudNode*, ContentSink& sink) override {
        bool fail = failingExports > 0;
        std::string body =
            fail ? "{\"error\": {\"code\": 500}}" : "export of " + std::string(url.c_str());
        sink.append(body.data(), body.size());
        if (fail) {
            failingExports--;
            return false;
        }
        return true;
    }
    bool createFolder(CloudNode* node) override { return createEntry(node); }
    bool createEntry(CloudNode* node) override {
        static int counter = 0;
        node->id = ("new-" + std::to_string(++counter)).c_str();
        node->lowerTitle = node->title;
        return true;
    }
    bool upload(CloudNode* node, cBuffer* buffer) override {
        return uploadContent(node, *buffer, cString());
    }
    bool uploadContent(CloudNode* node, const ContentSource& source, const cString&) override {
        failure = CloudFailure::None;
        if (beforeUpload && !beforeUpload(node)) {
            failure = CloudFailure::Service;
            return false;
        }
        if (node->id.empty()) createEntry(node);
        std::string content(static_cast<size_t>(source.contentLength()), '\0');
        source.readAt(0, content.data(), content.size());
        uploads.emplace_back(node->title.c_str(), content);
        node->fileSize = source.contentLength();
        return true;
    }
    bool setModifiedDate(CloudNode* node, const cString& date) override {
        node->modifiedDate = date;
        return true;
    }
    bool updateEntry(CloudNode*, uint32_t) override { return true; }
    bool about() override {
        quotaTotal = 1 << 30;
        quotaUsed = 1 << 20;
        return !failAbout;
    }
};
