#pragma once
// `cirrusvol dos`: the handler against the drive without a mount, driven by
// AmigaDOS calls read from standard input (dos_calls.h); standard output carries
// one line per call and nothing else.
#include "cli/invocation.h"

// Returns the exit status: 0 when every line was a call, 1 when the handler
// did not start or a line was not a call (each said on standard error).
int RunDos(const Invocation& run);
