#pragma once
// `cirrusvol mount`: the checks, the start in the background, the log, the
// handler with its sign-in, and the FUSE bridge until unmounted.
#include "cli/invocation.h"

// Returns the exit status: 0 once mounted (in the background) or after a clean
// unmount (in the foreground), 1 with the reason on standard error.
int RunMount(const Invocation& run);
