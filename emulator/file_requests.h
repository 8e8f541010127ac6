#pragma once
// What the file routes (metadata and uploads) share: the entry a path names,
// and metadata bodies with the parameters that go with them read into
// changes, with the service's refusals. A function that gives nothing (or
// false) has answered res with the refusal.
#include "service.h"

#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace emu {

// The entry whose id ("root" for the root folder) is the path's first match;
// 404 notFound when there is none, or when it lies in a shared drive and the
// request neither says supportsAllDrives=true nor is anyDrive.
std::optional<DriveFile> pathFile(Service& service, const httplib::Request& req,
                                  httplib::Response& res, bool anyDrive = false);
// True when the request says it knows shared drives: supportsAllDrives=true
// (or the older supportsTeamDrives=true).
bool supportsAllDrives(const httplib::Request& req);
// What the account may do with an entry it did not make: edit (not with the
// reader role; placing it in a folder of the account's excepted) and trash or
// delete (only its own); false (answered 403 insufficientFilePermissions)
// when action is not allowed.
enum class Action { Place, Edit, Trash };
bool permitted(const DriveFile& file, Action action, httplib::Response& res);
// The action a change asks for: Place when it only moves the entry.
Action actionOf(const MetadataChange& change);
// The same for a request that changes or deletes the entry: the root folder
// (and a shared drive's) is refused with 403 insufficientFilePermissions, and an entry whose ETag
// the request's If-Match does not name (see ifMatchPrecondition) with 412.
std::optional<DriveFile> changeableFile(Service& service, const httplib::Request& req,
                                        httplib::Response& res);
// What the request's If-Match asks of the entry it changes: that its ETag is
// one of those named ("*": any); empty when the request has no If-Match. The
// state checks it again when it makes the change, so that a change made by
// another request in between is not overwritten.
std::function<bool(const DriveFile&)> ifMatchPrecondition(const httplib::Request& req);
// 412 conditionNotMet: the entry is no longer the version If-Match named.
void replyPreconditionFailed(httplib::Response& res);
// After a change of id that the state did not make: 412 when the entry is
// still there (its precondition failed), else 404.
void replyNotChanged(Service& service, httplib::Response& res, const std::string& id);
// True (answered 304, with the ETag and no body) when the request's
// If-None-Match names file's ETag ("*": any).
bool answeredNotModified(const httplib::Request& req, const DriveFile& file,
                         httplib::Response& res);
// False for a metadata request that carries media (an uploadType parameter or
// a multipart body): the service answers 400 wrongUrlForUpload.
bool metadataOnly(Service& service, const httplib::Request& req, httplib::Response& res);

// The media's type as the file's type: not one of the service's own types.
bool usableType(const std::string& type);
// A MIME type without its parameters.
std::string bareType(const std::string& contentType);

// A new entry's metadata (insert, copy, multipart upload): title, description,
// mimeType, labels.starred, properties (see readProperties), one parent
// (defaultParent when none is named) and an id from generateIds (refused as
// replyIdRefused answers when it is not usable).
std::optional<MetadataChange> readNewMetadata(Service& service, const httplib::Request& req,
                                              const nlohmann::json& body,
                                              const std::string& defaultParent,
                                              httplib::Response& res);
// Adds an entry with metadata (from readNewMetadata; titled "Untitled" and of
// type application/octet-stream unless it names others) and content, as one
// change; its id, or "" when the id asked for was taken in the meantime.
std::string addFile(Service& service, const MetadataChange& metadata, const std::string& content);
// The refusal of a new entry's id that is not usable: 409 duplicate when an
// entry has it (or had it), 400 invalid when generateIds did not hand it out.
void replyIdRefused(Service& service, httplib::Response& res, const std::string& id);
// The change a patch or update of file asks for: the members above and
// labels.trashed, the body's parents and the addParents and removeParents
// parameters. An entry keeps at most one parent (403 cannotAddParent); a new
// parent must be a folder that exists and is not the entry or below it.
std::optional<MetadataChange> readChange(Service& service, const httplib::Request& req,
                                         const DriveFile& file, const nlohmann::json& body,
                                         httplib::Response& res);

} // namespace emu
