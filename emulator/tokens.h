#pragma once
// Every random token the emulator hands out, as a shape: prefix, length and
// alphabet of the random part, suffix. Draws come from the caller's generator,
// which the caller guards.
#include <cstddef>
#include <optional>
#include <random>
#include <string>

namespace emu {

namespace alphabet {
inline constexpr char kUrlSafe[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr char kUrlSafeDot[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
// The 64 base64 digits in value order, then the pad.
inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
inline constexpr char kPageSeed[] = "abcdefghijklmnopqrstuvwxyz0123456789~!*";
} // namespace alphabet

struct TokenShape {
    const char* prefix;
    size_t length; // random characters between prefix and suffix
    const char* alphabet;
    const char* suffix;
};

// A one-time sign-in code: real codes carry '/' and may carry other characters
// a form must encode.
inline constexpr TokenShape kOneTimeCode{"4/", 20, alphabet::kUrlSafe, "+x="};
// An access token from the token endpoint.
inline constexpr TokenShape kAccessToken{"ya29.", 60, alphabet::kUrlSafeDot, ""};
// An access token handed to a test directly (Emulator::issueAccessToken).
inline constexpr TokenShape kDirectAccessToken{"ya29.", 40, alphabet::kUrlSafe, ""};
inline constexpr TokenShape kRefreshToken{"1/", 43, alphabet::kBase64, ""};
// The upload_id of a resumable upload session.
inline constexpr TokenShape kUploadId{"AEnB2U", 60, alphabet::kUrlSafe, ""};
// The random part of a page token; see newPageToken.
inline constexpr TokenShape kPageTokenSeed{"", 30, alphabet::kPageSeed, ""};

std::string newToken(std::mt19937_64& rng, const TokenShape& shape);
// The token of the admin paths (--admin-token): drawn from the system's random
// source, not from a seeded generator, so that nobody can foresee it.
inline constexpr TokenShape kAdminToken{"emu-admin-", 40, alphabet::kUrlSafe, ""};
std::string newAdminToken();
// An opaque page token: base64 of a random part and "|offset".
std::string newPageToken(std::mt19937_64& rng, size_t offset);
// Standard base64 with padding.
std::string base64(const std::string& data);
// The bytes of standard base64 text (white space skipped, padding optional);
// nothing when text holds another character.
std::optional<std::string> unbase64(const std::string& text);

} // namespace emu
