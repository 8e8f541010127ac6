#pragma once
// The service's reply layouts: file resources, lists, the account record, the
// error envelope (one space of indentation per level) and the token endpoint's
// replies (two spaces, a space before each colon).
#include "drive_state.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace emu {

using ojson = nlohmann::ordered_json;

struct Links {
    std::string base; // scheme://host:port of the emulator
};

// Export formats a native document offers, in order: (format, MIME type).
std::vector<std::pair<std::string, std::string>> exportFormats(const std::string& mimeType);
std::vector<std::pair<std::string, std::string>> exportFormats(const DriveFile& file);
// The address that serves file exported in format, as the service spells it.
std::string exportLink(const DriveFile& file, const std::string& format, const std::string& base);
// The document's content exported in format.
std::string exportContent(const DriveFile& file, const std::string& format);

// The reference from entry id to its parent, and from folder to its child id.
ojson parentReference(const std::string& id, const std::string& parent, const std::string& rootId,
                      const Links& links);
ojson childReference(const std::string& folder, const std::string& id, const Links& links);
// The file resource's ETag, quotes included: a new one whenever the resource changes.
std::string fileEtag(const DriveFile& file);
ojson fileResource(const DriveFile& file, const std::string& rootId, const Links& links,
                   const std::string& owner, const std::string& ownerEmail);
// Pretty-printed as the service prints: one space per level, raw UTF-8, '/' as is.
std::string dump1(const ojson& value);
std::string errorEnvelope(int code, const std::string& reason, const std::string& message,
                          const std::string& locationType = "", const std::string& location = "",
                          const std::string& domain = "global");
// {"key" : value} with two spaces of indentation; values already JSON-encoded.
std::string tokenLayout(const std::vector<std::pair<std::string, std::string>>& members);

} // namespace emu
