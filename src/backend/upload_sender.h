#pragma once
// The requests of one upload of a file's whole content to the Drive API: a new
// file up to the resumable threshold goes as one multipart request (metadata and
// content), the content of an existing file up to it as one media request (a
// multipart one, metadata and content, when the order names a date), and
// anything larger in a resumable session, in chunks. Growing content (a file
// still being written, ContentSource::growing) always goes in a session: each
// chunk as soon as it is written, with the total told as unknown ('*'), and the
// rest once the content is final; given up, the session is left unfinished, so
// that the drive never holds what was sent of it. A new file always carries
// an id the service generated, so that a create whose answer was lost can be
// sent again (the service refuses the repeat as existing) and looked up by id.
// Runs on whichever thread owns the handle behind run: the task process's for
// uploads that close waits for, an upload thread's for queued ones.
#include "backend/cloud_failure.h"
#include "backend/content_source.h"
#include "backend/http_layer.h"
#include "backend/listing_page.h"
#include "backend/settings.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What one upload sends besides the content.
struct UploadOrder {
    std::string id;           // the file to give new content; "" for a new file
    std::string newId;        // a new file: the generated id it is made with
    std::string parentId;     // a new file: its folder ("root" for the root)
    std::string title;        // a new file: its title on the drive (UTF-8)
    bool executable = false;  // a new file: its owner's execute bit
    std::string modifiedDate; // kept on the drive when not ""
    // An existing file: the version (ETag) the content replaces; the drive
    // refuses the upload (412, CloudFailure::Changed) once the file changed
    // since. "" replaces whatever the file holds.
    std::string ifMatch;
    // The content goes to id as the copy kept beside this file (a conflict);
    // carried into the end. "" for an upload of the file's own content.
    std::string besideOf;
    // An existing file: the upload sets its owner's execute bit to executable
    // too (changed here since the file was made or last sent).
    bool setMode = false;
    // An existing file: what an earlier upload of this file stored under id
    // (the version ifMatch names), held there since. Content of that size
    // and MD5 is not sent again: only the date and the execute bit, when
    // they differ, go as metadata. heldSize -1: nothing known.
    std::string heldMd5, heldDate;
    int64_t heldSize = -1;
};

// How an upload ended.
struct UploadEnd {
    bool ok = false;
    CloudFailure failure = CloudFailure::None; // when not ok
    DriveItem item;                            // when ok: the file as the drive holds it now
    // When not "": the content was stored beside this file (a conflict), and
    // item is that copy, not the file.
    std::string besideOf;
    std::vector<std::string> logLines; // what the log should say of it
};

// Where an upload's requests go and how they are sent.
struct UploadLink {
    // Runs a request (on the caller's handle) and returns how it went.
    std::function<HttpResult(const HttpRequest&)> run;
    // The reply text of the last request run.
    std::function<std::string_view()> replyText;
    std::string apiHost;      // scheme and host of the Drive API
    std::string keyParameter; // "supportsAllDrives=true&key=..." for the query
    std::string bearerLine;   // the access token's header line
    UploadSettings settings;
    // Told of the content's bytes sent so far while a request sends them (at
    // least once a second, also when nothing moves), and of the bytes the drive
    // holds after each answer: may go back after a failed chunk. May be null.
    std::function<void(int64_t done)> progress;
};

// Sends content as order says. A lost answer is looked up: the upload is ok when
// the drive holds content of the same size and MD5 under the file's id.
UploadEnd SendUpload(const UploadLink& link, const UploadOrder& order,
                     const ContentSource& content);

// Deletes (for good) the file a create with the generated id may have made,
// for a new file removed here after its upload began (label: its local name,
// for the log). Ok when the drive does not hold it any more, or never did (404),
// with a log line saying which.
UploadEnd DeleteMadeFile(const UploadLink& link, const std::string& id, const std::string& label);

// The body of a multipart/related request: metadata (JSON) then media, between
// boundary lines. Empty when content cannot be read whole.
std::string MultipartBody(const std::string& boundary, const std::string& metadata,
                          const ContentSource& content);
