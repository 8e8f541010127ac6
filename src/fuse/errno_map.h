#pragma once
#include "platform/types.h"

// The errno that stands for a DOS error code on Linux (EIO for codes not in the
// table).
int DosErrorToErrno(LONG dosError);
