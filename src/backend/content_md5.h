#pragma once
// The MD5 of a content source, as the drive reports a file's md5Checksum
// (32 lower-case hexadecimal digits). Any thread.
#include "backend/content_source.h"

#include <string>

// "" when the source cannot be read to its end.
std::string ContentMd5(const ContentSource& content);
