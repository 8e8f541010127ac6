/*
 * Checks both halves of a PKCE exchange: first the challenge's method and form, later the
 * verifier, by hashing it and comparing the result with the challenge.
 */
#include "code_proof.h"

#include "tokens.h"

#include <openssl/sha.h>

namespace emu {

namespace {
bool wellFormed(const std::string& text) {
    // 43 is the length of a SHA-256 digest in unpadded base64url: 32 bytes make 44 base64
    // characters, the last of them '='.
    if (text.size() < 43 || text.size() > 128) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
            c != '~')
            return false;
    return true;
}

std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string text = base64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    while (!text.empty() && text.back() == '=') text.pop_back();
    // The digest must be in the URL alphabet to compare equal: + becomes - and / becomes _.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}
} // namespace

std::string challengeProblem(const std::string& challenge, const std::string& method) {
    if (method != "S256") return "Invalid code_challenge_method: " + method;
    if (!wellFormed(challenge)) return "Invalid code_challenge";
    return "";
}

bool verifierMatches(const std::string& verifier, const std::string& challenge) {
    return wellFormed(verifier) && s256(verifier) == challenge;
}

} // namespace emu
