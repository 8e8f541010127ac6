#pragma once
// A back-end whose cloud operations do nothing, for tests of parsing and
// filling that need only the handler object's conversions.
#include "backend/google_drive_handler.h"

class TestBackendForParse : public cCloudHandler {
  public:
    void auth(bool) override {}
    bool listFolder(const cString&) override { return false; }
    bool downloadRange(const cString&, int64_t, int32_t, uint8_t*, int32_t*) override {
        return false;
    }
    bool downloadExport(const cString&, CloudNode*, ContentSink&) override { return false; }
    bool createFolder(CloudNode*) override { return false; }
    bool createEntry(CloudNode*) override { return false; }
    bool upload(CloudNode*, cBuffer*) override { return false; }
    bool updateEntry(CloudNode*, uint32_t) override { return false; }
    bool about() override { return false; }
};
