#pragma once
// The emulator's endpoints, one function per route, grouped by area with one
// file each. A route runs on a server worker thread and answers through res
// alone; registerRoutes() binds each to its method and path, and runs the
// Drive API, upload and download routes only once authorised() has let the
// request through. A path no route takes, and any refusal without a body,
// answers the API's error envelope.
#include "service.h"

#include <httplib.h>

namespace emu {

using Route = void (*)(Service&, const httplib::Request&, httplib::Response&);

// Binds every route below, and the hooks around them, to server.
void registerRoutes(httplib::Server& server, Service& service);

// --- sign-in (routes_signin.cpp) ---
// True when the request carries a live bearer token (in the Authorization
// header, or the access_token parameter) and, on /drive/ paths, no API key or
// ours; otherwise answers 401 required (no token) or authError, each with
// WWW-Authenticate, or 400 keyInvalid.
bool authorised(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /o/oauth2/token: a one-time code (good once, with the redirect URI of
// its consent) or a refresh token for an access token. The client
// authenticates with its secret in the form or a Basic header (401
// invalid_client); 400 invalid_grant for a wrong code or refresh token, 400
// redirect_uri_mismatch for another redirect URI.
void exchangeToken(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /o/oauth2/auth: the consent page; this emulator's user always allows. A
// loopback redirect URI receives the code, the scope and the state; the
// out-of-band one shows the code (only with allowOob); any other is refused.
void consentPage(Service& service, const httplib::Request& req, httplib::Response& res);
// GET or POST /oauth2/v1/tokeninfo?access_token= (or with the token in
// Authorization: Bearer): the client, scope and seconds left of an access token.
void tokenInfo(Service& service, const httplib::Request& req, httplib::Response& res);
// GET or POST /o/oauth2/revoke?token= (and POST /revoke): ends the grant of
// an access or refresh token; 400 invalid_token for an unknown one.
void revokeToken(Service& service, const httplib::Request& req, httplib::Response& res);

// --- files and listing (routes_files.cpp) ---
// Each answers 404 notFound for an id that names nothing; "root" names the
// root folder, which cannot be changed (403).
// GET /drive/v2/files: one page of the entries matching q (see FilesQuery) in
// orderBy's order; maxResults 1..1000 (100 when absent); a pageToken is good
// only with the q and orderBy it was made for.
void listFiles(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID/children: the same, of one folder, as child references.
void listChildren(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID/parents
void listParents(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID/children/CHILD: the reference when CHILD lies in ID,
// else 404 notFound.
void getChild(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID/parents/PARENT: the reference when PARENT holds ID,
// else 404 notFound.
void getParent(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID: the metadata; with alt=media the content (serveMedia).
void getFile(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /drive/v2/files: a new empty file, folder or document from metadata.
void insertFile(Service& service, const httplib::Request& req, httplib::Response& res);
// PATCH and PUT /drive/v2/files/ID: title, description, mimeType, labels,
// parents, addParents and removeParents (see readChange).
// Every method that changes or deletes a file honours If-Match (412 when it
// names no ETag the file has); get honours If-None-Match (304).
void patchFile(Service& service, const httplib::Request& req, httplib::Response& res);
void updateFile(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /drive/v2/files/ID/copy: a copy of a file or document, with the body's metadata.
void copyFile(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /drive/v2/files/ID/touch: modifiedDate set to now.
void touchFile(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /drive/v2/files/ID/trash and /untrash
void trashFile(Service& service, const httplib::Request& req, httplib::Response& res);
void untrashFile(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /drive/v2/files/ID: the entry and all below it, for good; 204.
void deleteFile(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/generateIds?maxResults=N (1..1000, 10 when absent)&space=drive:
// ids that inserts and copies may give their new file, each once.
void generateIds(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /drive/v2/files/trash: every trashed entry, for good; 204.
void emptyTrash(Service& service, const httplib::Request& req, httplib::Response& res);

// --- the account (routes_about.cpp) ---
// GET /drive/v2/about: the account, its quota, the largest change id, and the
// import and export formats, upload sizes and features of the service.
void getAbout(Service& service, const httplib::Request& req, httplib::Response& res);

// --- shared drives (routes_drives.cpp) ---
// GET /drive/v2/drives: the shared drives the account sees, maxResults 1..100
// (10 when absent) a page.
void listDrives(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/drives/ID; 404 notFound for one the account does not see.
void getDrive(Service& service, const httplib::Request& req, httplib::Response& res);

// --- the change feed (routes_changes.cpp) ---
// GET /drive/v2/changes/startPageToken: the token of the next change to come.
void getStartPageToken(Service& service, const httplib::Request& req, httplib::Response& res);
// Both take the scope of readDriveScope: one shared drive's feed (driveId),
// or the user's with or without the shared drives' items.
// GET /drive/v2/changes?pageToken=N (or startChangeId=N): the changes from N on,
// maxResults 1..1000 (100 when absent), with nextPageToken while more follow
// and newStartPageToken on the last page; includeDeleted=false leaves out the
// files that are gone.
void listChanges(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/changes/ID
void getChange(Service& service, const httplib::Request& req, httplib::Response& res);

// --- uploads (routes_uploads.cpp) ---
// uploadType media (or none) or multipart; a length other than the declared
// one (X-Upload-Content-Length, a part's Content-Length) is refused with 400
// badContent and nothing is stored.
// PUT /upload/drive/v2/files/ID: new content, and metadata, for a stored file.
void uploadContent(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /upload/drive/v2/files: a new file from content (and metadata).
void uploadNewFile(Service& service, const httplib::Request& req, httplib::Response& res);

// --- resumable uploads (routes_resumable.cpp) ---
// POST /upload/drive/v2/files?uploadType=resumable (a new file) and
// PUT /upload/drive/v2/files/ID?uploadType=resumable (new content for ID): the
// metadata in the body, X-Upload-Content-Type and X-Upload-Content-Length;
// answers 200 with the session address in Location, 403 storageQuotaExceeded
// when the declared length does not fit.
void startResumableUpload(Service& service, const httplib::Request& req, httplib::Response& res);
// PUT to a session address (the start's path with upload_id): a chunk with
// Content-Range bytes A-B/TOTAL, or a status query bytes */TOTAL. Answers 308
// with Range bytes=0-N (none while nothing is held) until the last byte, then
// 200 with the file; 404 once the session expired.
void putResumableChunk(Service& service, const httplib::Request& req, httplib::Response& res);

// --- downloads and exports (routes_downloads.cpp) ---
// A stored file's bytes as its own type, whole or one Range; 403
// fileNotDownloadable for a folder or document (GET /drive/v2/files/ID?alt=media).
void serveMedia(Service& service, const httplib::Request& req, httplib::Response& res,
                const DriveFile& file);
// GET /docs/securesc/ID: the same from the content host, which answers a bare 404.
void downloadContent(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID/export?mimeType=: a native document in that type.
void exportFile(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /feeds/download/documents/export/Export?id=ID&exportFormat=F, and the
// same for presentations, drawings and forms (/feeds/download/KIND/Export)
void exportDocument(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /feeds/download/spreadsheets/Export?key=ID&exportFormat=F
void exportSpreadsheet(Service& service, const httplib::Request& req, httplib::Response& res);

// --- inspection (routes_admin.cpp): loopback only, no token, not logged ---
// GET /_admin/requests: the request log as JSON.
void adminListRequests(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /_admin/requests
void adminClearRequests(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /_admin/state: the root id, the quota and a summary of every file.
void adminShowState(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/codes: a fresh one-time code as a line of text, good with the
// redirect_uri parameter's URI (any, when absent).
void adminNewCode(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/faults: adds the faults in the body (see Emulator::addFaults).
void adminAddFaults(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /_admin/faults
void adminClearFaults(Service& service, const httplib::Request& req, httplib::Response& res);
// PATCH /_admin/files/ID: sets the resource members in the body, a JSON
// object, as DriveState::stage does; answers the file as the API renders it.
void adminPatchFile(Service& service, const httplib::Request& req, httplib::Response& res);
// PUT /_admin/files/ID/export-size: {"bytes": N} makes every export of the
// native document ID N bytes long, {"endless": true} endless
// (DriveState::setExportBytes).
void adminSetExportSize(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/tokens: a fresh access token as a line of text, for a second
// client of the same drive.
void adminNewToken(Service& service, const httplib::Request& req, httplib::Response& res);
// PUT /_admin/quota: {"quotaBytesTotal": N} (a number or a string of one).
void adminSetQuota(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/drives: {"name": NAME} makes a shared drive the account
// organizes; answers its id as a line of text.
void adminAddDrive(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/shared-with-me: {"title", "content", "role": "reader" (when
// absent) or "writer", "mimeType" (text/plain), "owner" (another user's
// address), "parent" (a folder shared before, for an entry inside it)}
// stages another user's entry shared with the account; answers its id as a
// line of text.
void adminShareWithMe(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /_admin/upload-sessions: every open resumable session expires.
void adminExpireUploadSessions(Service& service, const httplib::Request& req,
                               httplib::Response& res);

} // namespace emu
