#pragma once
// The files.list query language: comparisons joined with and, or, not and
// parentheses.
//   title = | != | contains 'TEXT'        (contains: a word of the title starts with TEXT)
//   fullText contains 'TEXT'              (whole words of the title, description or content)
//   mimeType = | != | contains 'TYPE'
//   modifiedDate, createdDate, lastViewedByMeDate  = != < <= > >= 'RFC 3339 DATE'
//   trashed, starred, hidden = | != true|false
//   'ID' in parents, 'me' or 'EMAIL' in owners|writers|readers, sharedWithMe
//   properties has { key='K' and value='V' and visibility='PRIVATE' }  (any order;
//                                         visibility PUBLIC when left out)
// Strings are in single quotes, with \' and \\ inside; keywords and field names
// are read without regard to case. Dates without a zone are UTC.
#include "drive_state.h"

#include <memory>
#include <optional>
#include <string>

namespace emu {

// What a query compares against besides the entry: who "me" is and which id
// "root" stands for.
struct QueryContext {
    std::string rootId;
    std::string userEmail;
};

class FilesQuery {
  public:
    // Nothing when q is not a query of the language above; the empty query
    // matches everything.
    static std::optional<FilesQuery> parse(const std::string& q);
    bool matches(const DriveFile& file, const QueryContext& context) const;

    struct Node;

  private:
    std::shared_ptr<const Node> root_; // null: the empty query
};

// Milliseconds since 1970 of an RFC 3339 date ("2016-08-03", "2016-08-03T04:54:52",
// with fractions of a second and a "Z" or "+hh:mm" zone); nothing when it is not one.
std::optional<int64_t> parseRfc3339(const std::string& text);

} // namespace emu
