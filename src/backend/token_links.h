#pragma once
// Where the access token may go. Links named by replies (download and export
// links, upload sessions) are server text: the token goes only to the
// configured API host (the same scheme, host and port), and, when the API is
// reached over https, to the service's own download hosts over https
// (kServiceDownloadHosts). Requests never follow a redirect, so the token never
// reaches a host a redirect names. Pure functions; any thread.
#include <string>

// The service's hosts that serve file content and exports: a name that starts
// with '.' stands for every host below that domain.
inline constexpr const char* kServiceDownloadHosts[] = {"www.googleapis.com", "docs.google.com",
                                                        ".googleusercontent.com"};

// True when a request to url may carry the access token of the API at apiHost
// (e.g. "https://www.googleapis.com"). False with why (a text for the user,
// naming the link's scheme, host and port) otherwise, and for every text that
// libcurl does not read as a URL.
bool tokenMayGoTo(const std::string& url, const std::string& apiHost, std::string& why);
