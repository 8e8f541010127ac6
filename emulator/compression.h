#pragma once
// gzip for API replies: the service compresses JSON when the client's
// Accept-Encoding names gzip. (The server library compresses text/* bodies by
// itself and leaves JSON alone.)
#include <httplib.h>
#include <string>

namespace emu {

// True when an Accept-Encoding value accepts gzip (named without q=0, or "*").
bool acceptsGzip(const std::string& acceptEncoding);
// data in the gzip format.
std::string gzip(const std::string& data);
// Compresses res's JSON body when req asked for gzip; any other answer stays.
void compressIfAsked(const httplib::Request& req, httplib::Response& res);

} // namespace emu
