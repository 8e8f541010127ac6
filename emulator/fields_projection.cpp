/*
 * Parses a field selection into a tree, checks that tree against a schema, and cuts a JSON value
 * down to it. parseFields must come first, as the other two walk the FieldSelection it builds. In
 * that tree a node is either whole, meaning everything below it, or has at least one member; the
 * parser and the merging keep it so, and unknownField depends on it.
 */
#include "fields_projection.h"

#include <cctype>

namespace emu {

namespace {
// Adds what to the member name of into, merging with what is there.
void merge(FieldSelection& into, const std::string& name, FieldSelection what);

void mergeAll(FieldSelection& into, FieldSelection from) {
    if (from.whole) into.whole = true;
    for (auto& [name, what] : from.members) merge(into, name, std::move(what));
}

// Keeps one entry per name: "items/id,items/title" ends as a single items with id and title below
// it. mergeAll and merge call each other down the tree.
void merge(FieldSelection& into, const std::string& name, FieldSelection what) {
    for (auto& [known, selection] : into.members) {
        if (known != name) continue;
        // Whole wins whichever comes first, so "items/id,items" selects all of items.
        if (selection.whole || what.whole) {
            selection = FieldSelection{true, {}};
            return;
        }
        mergeAll(selection, std::move(what));
        return;
    }
    into.members.push_back({name, std::move(what)});
}

// A recursive-descent reader of the selection syntax.
class FieldsReader {
  public:
    explicit FieldsReader(const std::string& text) : text_(text) {}

    std::optional<FieldSelection> read() {
        FieldSelection top;
        // The text must be used up: "id)" parses id, stops at the bracket and gives nothing.
        if (!list(top) || at_ != text_.size()) return std::nullopt;
        return top;
    }

  private:
    void skipSpaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }

    bool name(std::string& out) {
        skipSpaces();
        size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                      text_[at_] == '_' || text_[at_] == '*' || text_[at_] == '-'))
            ++at_;
        out = text_.substr(start, at_ - start);
        skipSpaces();
        // An empty name is an error, which makes "", "id,,title" and "items()" fail.
        return !out.empty();
    }

    // item: name ('/' name)* ['(' list ')']
    bool item(FieldSelection& into) {
        std::vector<std::string> path(1);
        if (!name(path.back())) return false;
        while (at_ < text_.size() && text_[at_] == '/') {
            ++at_;
            path.emplace_back();
            if (!name(path.back())) return false;
        }
        // A name with no bracket after it selects its whole member; a bracketed list turns that
        // off and fills in members instead.
        FieldSelection leaf{true, {}};
        if (at_ < text_.size() && text_[at_] == '(') {
            ++at_;
            leaf.whole = false;
            if (!list(leaf) || at_ >= text_.size() || text_[at_] != ')') return false;
            ++at_;
            skipSpaces();
        }
        // Wraps the leaf from the last name outwards. For a/b/c the loop builds {c}, then {b:
        // {c}}, and the merge below puts that under a.
        for (size_t i = path.size() - 1; i > 0; --i) {
            FieldSelection outer;
            outer.members.push_back({path[i], std::move(leaf)});
            leaf = std::move(outer);
        }
        merge(into, path[0], std::move(leaf));
        return true;
    }

    // list: item (',' item)*
    bool list(FieldSelection& into) {
        if (!item(into)) return false;
        while (at_ < text_.size() && text_[at_] == ',') {
            ++at_;
            if (!item(into)) return false;
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the reader, as it does in parseFields.
    const std::string& text_;
    size_t at_ = 0;
};
} // namespace

std::optional<FieldSelection> parseFields(const std::string& text) {
    return FieldsReader(text).read();
}

std::string unknownField(const FieldSelection& selection, const Schema& schema) {
    if (selection.whole || schema.open) return "";
    for (const auto& [name, what] : selection.members) {
        if (name == "*") continue;
        auto it = schema.members.find(name);
        if (it == schema.members.end()) return name;
        if (what.whole) continue;
        // A null schema marks a member with nothing below it, so "title/foo" is reported in full.
        // front() is valid because a selection that is not whole has a member.
        if (it->second == nullptr) return name + "/" + what.members.front().name;
        std::string deeper = unknownField(what, *it->second);
        // The path is put together on the way back up: foo, found unknown inside items, returns as
        // items/foo.
        if (!deeper.empty()) return name + "/" + deeper;
    }
    return "";
}

ojson project(const ojson& value, const FieldSelection& selection) {
    if (selection.whole) return value;
    // A selection passes through a list to each element, so items(id) needs no syntax for the list
    // itself.
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const ojson& element : value) out.push_back(project(element, selection));
        return out;
    }
    // A plain value is returned as it is, even when the selection asks for something below it.
    if (!value.is_object()) return value;
    const FieldSelection* every = nullptr;
    for (const auto& [name, what] : selection.members)
        if (name == "*") every = &what;
    ojson out = ojson::object();
    for (const auto& [key, member] : value.items()) {
        // A member's own name beats "*". With "*,items(id)", items is cut down to id while the
        // other members stay whole.
        const FieldSelection* chosen = every;
        for (const auto& [name, what] : selection.members)
            if (name == key) chosen = &what;
        if (chosen != nullptr) out[key] = project(member, *chosen);
    }
    return out;
}

} // namespace emu
