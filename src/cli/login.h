#pragma once
#include "backend/settings.h"

#include <string>

// The provider's consent address for the configured client.
std::string ConsentAddress(const InstallationConfig& config);
// Asks the person for the one-time code (pasted, or caught by a loopback
// redirect when the redirect URI is an http://127.0.0.1 address) and writes the
// client code file into the settings folder. Returns 0 or an exit status with a
// message on stderr.
int RunLogin(const InstallationConfig& config, const std::string& settingsFolder);
