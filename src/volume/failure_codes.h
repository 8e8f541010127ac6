#pragma once
// The DOS error a volume operation reports when a cloud operation failed: one
// table from the failure's kind. Pure function; any thread.
#include "backend/cloud_failure.h"
#include "platform/types.h"

// What the failed cloud operation was for: reading (a listing, a download) or
// changing the drive (creating, uploading, renaming, trashing).
enum class CloudUse { Reading, Changing };

// Network and service failures: ERROR_DISK_NOT_VALIDATED; a full quota:
// ERROR_DISK_FULL; a refusal: ERROR_READ_PROTECTED when reading,
// ERROR_WRITE_PROTECTED when changing; an object that is not there:
// ERROR_OBJECT_NOT_FOUND. A failure without a kind counts as the service's.
LONG dosErrorFor(CloudFailure failure, CloudUse use);
