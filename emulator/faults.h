#pragma once
// Scripted faults: reading them from JSON and deciding what they do to a request.
#include "emulator.h"

#include <optional>
#include <string>
#include <vector>

namespace emu {

// Reads a JSON fault object or a list of them (keys: method, path, nth, times,
// kind, status, reason, retryAfter, cutAfter, stallMs). False with error for
// text that is not such JSON; out receives the faults read before the error.
bool parseFaults(const std::string& json, std::vector<Fault>& out, std::string& error);

// What the faults that match a request do to it.
struct FaultEffect {
    int stallMs = 0;                // delay before the answer
    std::optional<size_t> cutAfter; // body bytes sent before the connection closes
    std::optional<Fault> answer;    // a status fault answering in place of the route
};

// Counts the request against each fault matching method and path (and query,
// for a pattern holding '?'), in order, up to the first status fault that hits;
// the caller holds the faults' lock.
FaultEffect applyFaults(std::vector<Fault>& faults, const std::string& method,
                        const std::string& path, const std::string& query = "");

// True when text matches pattern, where '*' stands for any run of characters.
bool globMatch(const char* pattern, const char* text);

} // namespace emu
