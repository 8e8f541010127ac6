#pragma once
// A node as the drive's resource of it describes it.
#include "backend/cloud_handler.h"
#include "backend/listing_page.h"

// Fills node from item: the title converted to a local name, the parent "" for
// the root's entries. Task process.
void fillNode(cCloudHandler& h, const DriveItem& item, CloudNode* node);
