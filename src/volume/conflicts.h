#pragma once
// Conflicts: content of a file that the drive refused as changed elsewhere
// since the version this volume last saw, and that was stored beside the file
// instead (backend/conflict_copies.h). The other edit stays the file's content;
// the copy shows in the same folder; `cirrusvol status` lists each conflict.
// Task process only.
#include "backend/cloud_handler.h"

#include <string>
#include <vector>

// copy, this volume's content of the file fileId (node when the volume still
// holds it, else null), was stored beside it. The conflict is noted once for
// each pending content (its later commits go to copy, noted in its besideId);
// node shows the file as the drive now holds it, and copy shows in its folder.
void keptBeside(cCloudHandler& h, CloudNode* node, const DriveItem& copy,
                const std::string& fileId);

// One line for each conflict of this mount, oldest first:
// "WHEN PATH: changed elsewhere; this mount's content is in TITLE".
std::vector<std::string> conflictLines(const cCloudHandler& h);
