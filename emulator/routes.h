#pragma once
// The emulator's endpoints, one function per route, grouped by area with one
// file each. A route runs on a server worker thread and answers through res
// alone; registerRoutes() binds each to its method and path, and runs the
// Drive API, upload and download routes only once authorised() has let the
// request through.
#include "service.h"

#include <httplib.h>

namespace emu {

using Route = void (*)(Service&, const httplib::Request&, httplib::Response&);

// Binds every route below, and the hooks around them, to server.
void registerRoutes(httplib::Server& server, Service& service);

// --- sign-in (routes_signin.cpp) ---
// True when the request carries a live bearer token and, on /drive/ paths, no
// API key or ours; otherwise answers 401 authError or 400 keyInvalid.
bool authorised(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /o/oauth2/token: a one-time code (good once) or a refresh token for an
// access token; 400 invalid_grant for a wrong client, code or refresh token.
void exchangeToken(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /o/oauth2/auth: the consent page; this emulator's user always allows. A
// loopback redirect URI receives the code, any other shows it.
void consentPage(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /oauth2/v1/tokeninfo: the client and seconds left of an access token.
void tokenInfo(Service& service, const httplib::Request& req, httplib::Response& res);

// --- files and listing (routes_files.cpp) ---
// GET /drive/v2/about: the account and its quota.
void getAbout(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files: one page of the entries matching q; maxResults 1..1000
// (100 when absent); a pageToken is good only with the q it was made for.
void listFiles(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /drive/v2/files/ID
void getFile(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /drive/v2/files: a new empty file or folder from metadata.
void insertFile(Service& service, const httplib::Request& req, httplib::Response& res);
// PATCH /drive/v2/files/ID: title, first parent and trashed label.
void patchFile(Service& service, const httplib::Request& req, httplib::Response& res);

// --- uploads (routes_uploads.cpp) ---
// PUT /upload/drive/v2/files/ID: the body replaces a stored file's content.
void uploadContent(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /upload/drive/v2/files: the body as a new untitled file in the root.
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
// GET /docs/securesc/ID: a stored file's bytes, whole or one Range.
void downloadContent(Service& service, const httplib::Request& req, httplib::Response& res);
// GET /feeds/download/documents/export/Export?id=ID&exportFormat=F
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
// POST /_admin/codes: a fresh one-time code as a line of text.
void adminNewCode(Service& service, const httplib::Request& req, httplib::Response& res);
// POST /_admin/faults: adds the faults in the body (see Emulator::addFaults).
void adminAddFaults(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /_admin/faults
void adminClearFaults(Service& service, const httplib::Request& req, httplib::Response& res);
// PUT /_admin/quota: {"quotaBytesTotal": N} (a number or a string of one).
void adminSetQuota(Service& service, const httplib::Request& req, httplib::Response& res);
// DELETE /_admin/upload-sessions: every open resumable session expires.
void adminExpireUploadSessions(Service& service, const httplib::Request& req,
                               httplib::Response& res);

} // namespace emu
