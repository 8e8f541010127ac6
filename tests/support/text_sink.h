#pragma once
// A reply body kept as text, for tests of what a request wrote into its sink.
#include "backend/content_source.h"

#include <string>

class TextSink : public ContentSink {
  public:
    int64_t sinkLength() const override { return static_cast<int64_t>(text.size()); }
    bool append(const void* data, size_t n) override {
        text.append(static_cast<const char*>(data), n);
        return true;
    }
    bool cutTo(int64_t length) override {
        text.resize(static_cast<size_t>(length));
        return true;
    }
    std::string text;
};
