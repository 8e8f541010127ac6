/*
 * Decides from Accept-Encoding whether a JSON reply may be packed, and packs it in memory with
 * zlib. compressIfAsked joins the two and has to run once the body and Content-Type are set; if
 * packing fails, the reply stays as it was.
 */
#include "compression.h"

#include "text.h"

#include <zlib.h>

namespace emu {

bool acceptsGzip(const std::string& acceptEncoding) {
    size_t start = 0;
    while (start < acceptEncoding.size()) {
        size_t comma = acceptEncoding.find(',', start);
        std::string item = lower(acceptEncoding.substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? acceptEncoding.size() : comma + 1;
        std::string name, compact;
        // Blanks go first, so that "gzip ; q=0" compares as "gzip;q=0".
        for (char c : item)
            if (c != ' ' && c != '\t') compact += c;
        size_t semicolon = compact.find(';');
        name = compact.substr(0, semicolon);
        bool refused = semicolon != std::string::npos &&
                       compact.compare(semicolon, std::string::npos, ";q=0") == 0;
        if ((name == "gzip" || name == "*") && !refused) return true;
    }
    return false;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // 15 is the largest window, 2^15 bytes; adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    // Room for the worst case lets one deflate call with Z_FINISH end the stream. An ending other
    // than Z_STREAM_END gives "".
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return status == Z_STREAM_END ? out : "";
}

void compressIfAsked(const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty() || res.has_header("Content-Encoding") ||
        res.get_header_value("Content-Type").rfind("application/json", 0) != 0 ||
        !acceptsGzip(req.get_header_value("Accept-Encoding")))
        return;
    std::string packed = gzip(res.body);
    if (packed.empty()) return;
    res.body = std::move(packed);
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Origin, X-Origin, Referer");
}

} // namespace emu
