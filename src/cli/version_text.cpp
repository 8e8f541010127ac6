// Joins compile-time macros with what the linked libraries report at run time; FUSE_USE_VERSION
// has to stand before fuse.h, which picks its API by it.
#define FUSE_USE_VERSION 312
#include "cli/version_text.h"

#include "build_id.h"

#include <curl/curl.h>
#include <fuse.h>
#include <openssl/crypto.h>

std::string VersionText(const std::string& handlerVersion) {
    std::string out = "cirrusvol " CIRRUSVOL_VERSION " (build " CIRRUSVOL_BUILD_ID ")\n";
    out += "handler: " + handlerVersion + "\n";
    out += std::string(curl_version()) + "\n";
    out += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    out += std::string("libfuse ") + fuse_pkgversion() + "\n";
    return out;
}
