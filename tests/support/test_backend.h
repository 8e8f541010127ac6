#pragma once
// A back-end with an in-memory drive, to drive the handler core without a
// network. Runs on the task process like the real one.
#include "backend/cloud_handler.h"
#include "base/ascii.h"
#include "volume/node_tree.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

class TestBackend : public cCloudHandler {
  public:
    struct Item {
        std::string id, title, parent; // parent "" is the root
        bool folder = false;
        int64_t size = 0;
    };
    // The remote content and switches, set before mounting.
    static inline std::vector<Item> items;
    static inline bool failAuth = false;
    static inline bool failAbout = false;
    static inline std::atomic<int> destroyed{0};

    ~TestBackend() override { destroyed++; }
    void auth(bool) override { authorised = !failAuth; }
    bool listFolder(const cString& folderId) override {
        std::string parent = folderId.sameText("root") ? "" : folderId.c_str();
        for (const Item& item : items) {
            if (item.parent != parent) continue;
            auto* node = new CloudNode(); // owned by the pool from appendNode on
            node->id = item.id.c_str();
            node->title = item.title.c_str();
            node->lowerTitle = item.title.c_str();
            foldAsciiLetters(node->lowerTitle.data());
            node->parentId = item.parent.c_str();
            node->isFolder = item.folder;
            node->fileSize = item.size;
            node->downloadUrl = ("mem:" + item.id).c_str();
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
    bool downloadToBuffer(const cString&, CloudNode*, cBuffer*) override { return false; }
    bool createFolder(CloudNode* node) override { return createEntry(node); }
    bool createEntry(CloudNode* node) override {
        static int counter = 0;
        node->id = ("new-" + std::to_string(++counter)).c_str();
        node->lowerTitle = node->title;
        return true;
    }
    bool upload(CloudNode* node, cBuffer* buffer) override {
        node->fileSize = buffer->size;
        return true;
    }
    bool updateEntry(CloudNode*, uint32_t) override { return true; }
    bool about() override {
        quotaTotal = 1 << 30;
        quotaUsed = 1 << 20;
        return !failAbout;
    }
};
