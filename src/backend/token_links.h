#pragma once
// Where the access token may go. Links named by replies (download and export
// links) are server text: the token goes only over https, or over plain http to
// this machine's loopback address. Pure function; any thread.
#include <string>

// True when a request to url may carry the access token. False with why (a
// text for the user, naming the link's scheme and host) otherwise, and for
// every text that libcurl does not read as a URL.
bool tokenMayGoTo(const std::string& url, std::string& why);
