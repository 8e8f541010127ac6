#pragma once
// The SHA-256 of a text, as 64 lower-case hexadecimal digits. Pure; any thread.
// Built on OpenSSL in the program; the core-only build links a stand-in.
#include <string>
#include <string_view>

std::string Sha256Hex(std::string_view text);
