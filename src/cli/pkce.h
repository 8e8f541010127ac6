#pragma once
// Proof key for the code exchange (PKCE, method S256): the consent address
// carries the challenge, the exchange of its code the verifier, so that a code
// made for another consent is refused.
#include <string>

struct CodeProof {
    std::string verifier;  // 43 characters of base64url from 32 random bytes
    std::string challenge; // base64url (no padding) of the SHA-256 of verifier
};

CodeProof NewCodeProof();
// The S256 challenge of verifier.
std::string CodeChallenge(const std::string& verifier);
