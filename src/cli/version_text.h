#pragma once
// What `cirrusvol --version` prints: the project's release and build, the
// handler's version string, and the versions of the libraries it runs on.
#include <string>

// One line each: "cirrusvol RELEASE (build ID)", "handler: VERSTRING",
// "libcurl/VERSION" with its parts, "OpenSSL ...", "libfuse ...". handlerVersion is the handler's
// $VER string as it stands.
std::string VersionText(const std::string& handlerVersion);
