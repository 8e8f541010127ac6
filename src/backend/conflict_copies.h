#pragma once
// Content the drive refuses as changed elsewhere since the version this mount
// last saw (412 on If-Match) is not lost: it is stored beside the file, as a
// new file in the same folder named "NAME (conflict YYYY-MM-DD HHMMSS).EXT",
// and the other edit stays as it is. Runs on whichever thread owns the link
// (as SendUpload): the task process's, or an upload thread's.
#include "backend/upload_sender.h"

#include <ctime>
#include <functional>
#include <string>

// title with " (conflict YYYY-MM-DD HHMMSS)" (local time of when) before its
// extension: the part from its last dot, when that dot is neither its first
// nor its last character; else at its end.
std::string ConflictTitle(const std::string& title, std::time_t when);

// Sends content as order says (SendUpload). When the drive refuses it as
// changed since order.ifMatch while it still holds the content the order
// replaces (order.heldMd5 and heldSize: a change of the file's metadata alone,
// such as a rename here while the upload ran), the content goes again to the
// version it holds now. When it was withdrawn meanwhile (withdrawn, when
// given, says so: the file was removed here), nothing more is sent. Else the
// content goes as a new file beside it:
// ConflictTitle(order.title, when) in order.parentId, made with an id from
// newId (which sets its failure when it has none). The end then has besideOf
// set to order.id and item is the copy; its log lines say what happened.
UploadEnd SendKeepingBoth(const UploadLink& link, const UploadOrder& order,
                          const ContentSource& content,
                          const std::function<std::string(CloudFailure&)>& newId, std::time_t when,
                          const std::function<bool()>& withdrawn = nullptr);
