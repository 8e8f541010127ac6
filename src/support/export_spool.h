#pragma once
// Exports of documents on the local disk: an export is written to a spool file
// in the cache folder's exports/ as it arrives and read from there, never held
// whole in memory (content_cache.h has the folder's layout). A whole export
// goes into the content cache when it takes it; else its spool file stays for
// as long as its reader holds it. A cut or failed one leaves nothing behind.
// Task process only.
#include "backend/cloud_handler.h"

#include <memory>
#include <string>

struct BackgroundExport;

// The folder of exports on their way, in cacheFolder.
std::string ExportFolder(const std::string& cacheFolder);

// Removes what an earlier mount left in the export folder (a mount ended
// while it exported). An export another mount on the same folder holds open
// reads on from its open file.
void ClearExportFolder(const std::string& cacheFolder);

// Node's export in the format of link as the content cache holds it (the
// node's version in that format), or none.
std::unique_ptr<ContentSource> CachedExport(cCloudHandler& h, const CloudNode* node,
                                            const cString& link);

// Begins node's export in the format of link beside the task process, into a
// new spool file, and returns the job (ready is called from the worker once
// it ended). None when it could not begin: with h.failure None when the
// back-end exports on the task process only (ExportToDisk then does), else
// with h.failure saying why (no spool file: Service, with a log line).
std::shared_ptr<BackgroundExport> BeginExport(cCloudHandler& h, const CloudNode* node,
                                              const cString& link, std::function<void()> ready);

// A job begun by BeginExport that has finished, as a source on the local disk:
// offered to the content cache, else its spool file. None, with h.failure
// saying why (TooLarge past export_max_size, with one log line), when it did
// not bring the whole export; renew is set when a refused token was renewed
// and the job should begin again (with renewed set).
std::unique_ptr<ContentSource> TakeExport(cCloudHandler& h, const CloudNode* node,
                                          BackgroundExport& job, bool& renew);

// Node's export in the format of link, whole, as a source on the local disk:
// from the content cache when it holds this version in that format, else
// fetched from the drive into a spool file on the task process and then
// offered to the cache. None when it could not be had, with h.failure saying
// why (TooLarge past export_max_size).
std::unique_ptr<ContentSource> ExportToDisk(cCloudHandler& h, CloudNode* node, const cString& link);
