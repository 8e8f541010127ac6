#pragma once
// Assigns ("Devs:") and the host files behind AmigaOS paths. Thread-safe.
#include <cstdio>
#include <string>

// Makes the assign name stand for a host folder: an assign without its colon
// ("Devs") or a path prefix within one ("Devs:Cloud").
void SetAssign(const char* name, const std::string& hostFolder);
// The host path of an AmigaOS path: "Devs:Cloud/x" becomes the Devs folder's
// "Cloud/x". A path without a known assign is used as it is.
std::string HostPath(const char* amigaPath);
// The standard library's fopen on an AmigaOS path. A file created for writing is
// readable and writable by its owner only, and an existing one is made so.
FILE* OpenFile(const char* amigaPath, const char* mode);
