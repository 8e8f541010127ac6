#pragma once
#include <string>

// Percent-encodes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// so that a value inserted into a URL query, a path or a form body cannot change
// its structure.
std::string percentEncode(const char* value);
