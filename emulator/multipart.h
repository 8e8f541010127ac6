#pragma once
// multipart bodies (RFC 2046) as uploads send them: parts between
// "--BOUNDARY" lines, each with its own headers, up to "--BOUNDARY--".
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct BodyPart {
    std::map<std::string, std::string> headers; // names in lower case
    std::string data;
};

// The boundary parameter of a Content-Type (quotes removed); "" when it has none.
std::string multipartBoundary(const std::string& contentType);
// The parts of body; nothing when body is not a whole multipart body for boundary.
std::optional<std::vector<BodyPart>> splitMultipart(const std::string& body,
                                                    const std::string& boundary);

} // namespace emu
