#pragma once
// Partial responses: the fields parameter in the service's syntax
// (nextPageToken,items(id,title,parents(id)), or items/title), checked against
// the resource's schema and applied to a reply, members kept in the
// resource's own order.
#include "render.h"
#include "resource_schema.h"

#include <optional>
#include <string>
#include <vector>

namespace emu {

struct FieldSelection {
    struct Member;
    bool whole = false; // the member with everything in it
    std::vector<Member> members;
};

struct FieldSelection::Member {
    std::string name; // "*" for every member
    FieldSelection what;
};

// text as a selection; nothing when it is not in the syntax.
std::optional<FieldSelection> parseFields(const std::string& text);
// The first name in selection that schema does not have ("" when all are
// known), written as a path (items/foo).
std::string unknownField(const FieldSelection& selection, const Schema& schema);
// value with only what selection names.
ojson project(const ojson& value, const FieldSelection& selection);

} // namespace emu
