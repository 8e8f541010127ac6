#pragma once
#include <string>

namespace emu {
// Generates a test certificate authority and a server certificate for
// 127.0.0.1 and localhost signed by it, as PEM files in folder (ca.pem,
// server.pem, server.key). False with error on failure.
bool makeTestCertificates(const std::string& folder, std::string& error);
} // namespace emu
