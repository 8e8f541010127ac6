/*
 * Makes a random verifier and the challenge derived from it, both as text that can stand in an
 * address unescaped. Random bytes are encoded first, then that text is hashed and the digest
 * encoded the same way.
 */
#include "cli/pkce.h"

#include <openssl/sha.h>
#include <sys/random.h>

namespace {
std::string base64url(const unsigned char* bytes, size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < size; ++i) {
        // Older bits may fall off the top; only the lowest held bits are still needed.
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += digits[(bits >> held) & 63];
        }
    }
    // 32 bytes are 256 bits: 42 digits take 252, and the last 4 bits are filled up with two zeros
    // for the 43rd.
    if (held > 0) out += digits[(bits << (6 - held)) & 63];
    return out;
}
} // namespace

std::string CodeChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

CodeProof NewCodeProof() {
    unsigned char bytes[32] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    CodeProof proof;
    proof.verifier = base64url(bytes, sizeof bytes);
    // The hash covers the verifier's 43 characters, not the 32 raw bytes.
    proof.challenge = CodeChallenge(proof.verifier);
    return proof;
}
