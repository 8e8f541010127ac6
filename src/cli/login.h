#pragma once
// `cirrusvol login`: the consent page, its answer (caught on a loopback address
// or pasted), and the code exchanged for tokens at once.
#include "cli/invocation.h"

#include <string>

// The provider's consent address for the configured client, the redirect URI,
// the state to be carried back and the S256 code challenge (see CodeProof).
std::string ConsentAddress(const InstallationConfig& config, const std::string& redirectUri,
                           const std::string& state, const std::string& challenge);
// Returns 0 once the tokens are stored, or 1 with the reason on standard error.
int RunLogin(const Invocation& run);
