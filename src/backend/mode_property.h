#pragma once
// The owner's execute bit of a file, kept on the drive as the private property
// cirrusvol.mode (the mode in octal: "755" with the bit, "644" without), so
// that every mount of the drive shows it. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kModePropertyKey = "cirrusvol.mode";

// The JSON member that sets the property for a file with or without the bit:
// "properties": [{"key": ..., "value": ..., "visibility": "PRIVATE"}].
std::string modePropertyMember(bool executable);

// The bit a value of the property gives: 1 to 4 octal digits, the owner's
// execute bit (0100) of that mode; nothing for any other value.
std::optional<bool> executableFromMode(std::string_view value);
