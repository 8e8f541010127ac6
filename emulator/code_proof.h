#pragma once
// The proof key of a code exchange (PKCE): the consent's code_challenge and
// the exchange's code_verifier, as the service checks them.
#include <string>

namespace emu {

// A consent's challenge and method; "" when they can be taken, else the
// refusal's text. A challenge is 43 to 128 characters of [A-Za-z0-9-._~];
// only S256 is taken.
std::string challengeProblem(const std::string& challenge, const std::string& method);
// True when verifier is one of 43 to 128 such characters whose SHA-256, in
// base64url without padding, is challenge.
bool verifierMatches(const std::string& verifier, const std::string& challenge);

} // namespace emu
