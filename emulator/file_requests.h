#pragma once
// What the file routes (metadata and uploads) share: the entry a path names,
// and metadata bodies with the parameters that go with them read into
// changes, with the service's refusals. A function that gives nothing (or
// false) has answered res with the refusal.
#include "service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace emu {

// The entry whose id ("root" for the root folder) is the path's first match;
// 404 notFound when there is none.
std::optional<DriveFile> pathFile(Service& service, const httplib::Request& req,
                                  httplib::Response& res);
// The same for a request that changes or deletes the entry: the root folder is
// refused with 403 insufficientFilePermissions.
std::optional<DriveFile> changeableFile(Service& service, const httplib::Request& req,
                                        httplib::Response& res);
// False for a metadata request that carries media (an uploadType parameter or
// a multipart body): the service answers 400 wrongUrlForUpload.
bool metadataOnly(Service& service, const httplib::Request& req, httplib::Response& res);

// The media's type as the file's type: not one of the service's own types.
bool usableType(const std::string& type);
// A MIME type without its parameters.
std::string bareType(const std::string& contentType);

// A new entry's metadata (insert, copy, multipart upload): title, description,
// mimeType, labels.starred, properties (see readProperties) and one parent
// (defaultParent when none is named).
std::optional<MetadataChange> readNewMetadata(Service& service, const nlohmann::json& body,
                                              const std::string& defaultParent,
                                              httplib::Response& res);
// Adds an entry with metadata (from readNewMetadata; titled "Untitled" and of
// type application/octet-stream unless it names others) and content, as one
// change; its id.
std::string addFile(Service& service, const MetadataChange& metadata, const std::string& content);
// The change a patch or update of file asks for: the members above and
// labels.trashed, the body's parents and the addParents and removeParents
// parameters. An entry keeps at most one parent (403 cannotAddParent); a new
// parent must be a folder that exists and is not the entry or below it.
std::optional<MetadataChange> readChange(Service& service, const httplib::Request& req,
                                         const DriveFile& file, const nlohmann::json& body,
                                         httplib::Response& res);

} // namespace emu
