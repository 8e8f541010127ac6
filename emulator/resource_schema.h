#pragma once
// The members each kind of API resource has in the service's reference (not
// only those the emulator fills in), for checking a fields selection, and the
// kind of resource each API request answers with.
#include <map>
#include <string>

namespace emu {

struct Schema {
    // Member name -> its own members; nullptr for a plain value or a list of them.
    std::map<std::string, const Schema*> members;
    bool open = false; // a map or loosely described object: any name is valid
};

// The schema of kind ("drive#file", "drive#fileList", ...); nullptr when unknown.
const Schema* schemaOf(const std::string& kind);
// The kind of resource a request of method to path answers with; empty when
// the path is none of the API's.
std::string replyKind(const std::string& method, const std::string& path);

} // namespace emu
