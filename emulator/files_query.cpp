/*
 * Turns the text of a files query into a tree of conditions and tests entries against it. parse
 * cuts the text into tokens, refuses it when one is malformed, and gives the rest to Parser, whose
 * result becomes root_; matches then walks that tree with evaluate, one entry at a time. Which
 * operators and values a field takes is settled while parsing, from kFields, so evaluation relies
 * on combinations that already fit. parseRfc3339 serves both sides: the dates in a query and those
 * stored in entries.
 */
#include "files_query.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace emu {

namespace {

enum class Field {
    Title,
    FullText,
    MimeType,
    ModifiedDate,
    CreatedDate,
    LastViewed,
    Trashed,
    Starred,
    Hidden
};
enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Contains };
enum class ValueKind { Text, Date, Bool };
enum class Collection { Parents, Owners, Writers, Readers };

// Gives each operator a bit of its own, so that a set of them fits in one unsigned: Eq is 1, Ne is
// 2 and Contains, the seventh, is 64.
constexpr unsigned bit(Op op) {
    return 1u << static_cast<unsigned>(op);
}
constexpr unsigned kEquality = bit(Op::Eq) | bit(Op::Ne);
constexpr unsigned kOrdering = kEquality | bit(Op::Lt) | bit(Op::Le) | bit(Op::Gt) | bit(Op::Ge);

// One row of the grammar for a field, an operator and a value: comparison() finds the row by the
// lowered name, then checks the operator against ops and the value against kind.
struct FieldRule {
    const char* name; // lower case
    Field field;
    ValueKind kind;
    unsigned ops;
};

// A new row needs a case in compareField too, which gives false for a field it does not list.
constexpr FieldRule kFields[] = {
    {"title", Field::Title, ValueKind::Text, kEquality | bit(Op::Contains)},
    {"fulltext", Field::FullText, ValueKind::Text, bit(Op::Contains)},
    {"mimetype", Field::MimeType, ValueKind::Text, kEquality | bit(Op::Contains)},
    {"modifieddate", Field::ModifiedDate, ValueKind::Date, kOrdering},
    {"createddate", Field::CreatedDate, ValueKind::Date, kOrdering},
    {"lastviewedbymedate", Field::LastViewed, ValueKind::Date, kOrdering},
    {"trashed", Field::Trashed, ValueKind::Bool, kEquality},
    {"starred", Field::Starred, ValueKind::Bool, kEquality},
    {"hidden", Field::Hidden, ValueKind::Bool, kEquality},
};

// A String holds its text without quotes and escapes, so kind alone tells a quoted 'and' from the
// keyword.
struct Token {
    enum Kind { Word, String, Operator, Open, Close, OpenBrace, CloseBrace, End, Bad } kind;
    std::string text;
};

// A letter or digit of a word in a title or text (any byte of a UTF-8 sequence counts).
bool isWordChar(char c) {
    // The cast is needed where char is signed: isalnum is undefined for negative values other than
    // EOF.
    return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
}

// A character of a bare word of the query: keywords, field names, true/false.
bool isBareChar(char c) {
    return isWordChar(c) || c == '_';
}

// The list ends with an End token whatever q holds; Parser counts on it when it looks ahead.
std::vector<Token> tokenize(const std::string& q) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < q.size()) {
        char c = q[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(' || c == ')') {
            out.push_back({c == '(' ? Token::Open : Token::Close, std::string(1, c)});
            ++i;
        } else if (c == '{' || c == '}') {
            out.push_back({c == '{' ? Token::OpenBrace : Token::CloseBrace, std::string(1, c)});
            ++i;
        } else if (c == '\'') {
            std::string value;
            bool closed = false;
            // Starts past the opening quote and leaves i past the closing one. A backslash takes
            // the next character as it is, so 'it\'s' gives it's. When q runs out first, closed
            // stays false and the token is Bad.
            for (++i; i < q.size() && !closed; ++i) {
                if (q[i] == '\\' && i + 1 < q.size())
                    value += q[++i];
                else if (q[i] == '\'')
                    closed = true;
                else
                    value += q[i];
            }
            out.push_back({closed ? Token::String : Token::Bad, value});
        } else if (c == '=' || c == '<' || c == '>' || c == '!') {
            // A following = joins the sign, so <= is one token. == is joined as well, but
            // operatorOf knows no such operator and the query fails there.
            std::string op(1, c);
            if (i + 1 < q.size() && q[i + 1] == '=') op += '=';
            i += op.size();
            out.push_back({op == "!" ? Token::Bad : Token::Operator, op});
        } else if (isBareChar(c)) {
            size_t start = i;
            while (i < q.size() && isBareChar(q[i])) ++i;
            out.push_back({Token::Word, q.substr(start, i - start)});
        } else {
            out.push_back({Token::Bad, std::string(1, c)});
            ++i;
        }
    }
    out.push_back({Token::End, ""});
    return out;
}

std::optional<Op> operatorOf(const Token& t) {
    // contains is spelled with letters and arrives as a Word, so it has to be tested before the
    // kind check below.
    if (t.kind == Token::Word && lower(t.text) == "contains") return Op::Contains;
    if (t.kind != Token::Operator) return std::nullopt;
    static const std::pair<const char*, Op> ops[] = {{"=", Op::Eq}, {"!=", Op::Ne},
                                                     {"<", Op::Lt}, {"<=", Op::Le},
                                                     {">", Op::Gt}, {">=", Op::Ge}};
    for (const auto& [text, op] : ops)
        if (t.text == text) return op;
    return std::nullopt;
}

bool isKeyword(const Token& t, const char* word) {
    return t.kind == Token::Word && lower(t.text) == word;
}

// The days from 1970-01-01 to the civil date y-m-d.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts a leap day last in its
    // year. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    // Taking off 399 makes the division round down for negative years, so yoe stays within 0 to
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// True when a word of text starts with prefix (whole: and ends where it ends);
// both already folded.
bool wordMatch(const std::string& text, const std::string& value, bool whole) {
    if (value.empty()) return true;
    for (size_t i = 0; i + value.size() <= text.size(); ++i) {
        // A position inside a word is no start: in "my report", "rep" matches at 3 and "port"
        // nowhere. A value that begins with another character, such as "-2", may match right after
        // a letter.
        if (i > 0 && isWordChar(text[i - 1]) && isWordChar(value[0])) continue;
        if (text.compare(i, value.size(), value) != 0) continue;
        size_t end = i + value.size();
        // With whole set, "report" does not match in "reports"; the loop goes on, since a later
        // occurrence may end where its word does.
        if (!whole || end == text.size() || !isWordChar(text[end]) || !isWordChar(value.back()))
            return true;
    }
    return false;
}
} // namespace

// kind decides which members count: left and right for And and Or, left alone for Not. The header
// only declares the type, which is enough for its shared_ptr, and copies of a query share one
// tree.
struct FilesQuery::Node {
    enum Kind { And, Or, Not, Compare, Member, SharedWithMe, HasProperty } kind = Compare;
    std::shared_ptr<const Node> left, right;
    Field field = Field::Title;
    Op op = Op::Eq;
    Collection collection = Collection::Parents;
    std::string text;      // Text values folded for contains; the id or person for Member
    FileProperty property; // HasProperty: the key, value and visibility to find
    bool flag = false;
    int64_t date = 0;
};

namespace {
using NodePtr = std::shared_ptr<const FilesQuery::Node>;
using Node = FilesQuery::Node;

// Recursive descent over the tokens; every function gives null for text
// outside the language.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    NodePtr query() {
        NodePtr node = anyOf();
        // Everything must be used up: a stray ")" or a second condition without "and" leaves a
        // token before End, and the query is refused.
        return node && t_[i_].kind == Token::End ? node : nullptr;
    }

  private:
    NodePtr join(Node::Kind kind, NodePtr left, NodePtr right) {
        // A missing side makes the joined node null, which ends the loops in anyOf and allOf and
        // travels up to query().
        if (!left || !right) return nullptr;
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }
    // Operands come from allOf, so "or" binds loosest: a or b and c reads as a or (b and c).
    NodePtr anyOf() {
        NodePtr node = allOf();
        while (node && isKeyword(t_[i_], "or")) {
            ++i_;
            node = join(Node::Or, node, allOf());
        }
        return node;
    }
    NodePtr allOf() {
        NodePtr node = unary();
        while (node && isKeyword(t_[i_], "and")) {
            ++i_;
            node = join(Node::And, node, unary());
        }
        return node;
    }
    NodePtr unary() {
        if (isKeyword(t_[i_], "not")) {
            ++i_;
            // Takes just the next operand, so not a and b reads as (not a) and b.
            NodePtr inner = unary();
            if (!inner) return nullptr;
            auto node = std::make_shared<Node>();
            node->kind = Node::Not;
            node->left = inner;
            return node;
        }
        if (t_[i_].kind == Token::Open) {
            ++i_;
            NodePtr inner = anyOf();
            if (!inner || t_[i_].kind != Token::Close) return nullptr;
            ++i_;
            return inner;
        }
        return t_[i_].kind == Token::String ? member() : comparison();
    }
    // 'VALUE' in parents|owners|writers|readers
    NodePtr member() {
        std::string value = t_[i_++].text;
        // Looking one token further stays inside the list: it happens only when the current token
        // is a Word, and so not End.
        if (!isKeyword(t_[i_], "in") || t_[i_ + 1].kind != Token::Word) return nullptr;
        ++i_;
        static const std::pair<const char*, Collection> names[] = {
            {"parents", Collection::Parents},
            {"owners", Collection::Owners},
            {"writers", Collection::Writers},
            {"readers", Collection::Readers}};
        std::string name = lower(t_[i_++].text);
        for (const auto& [text, collection] : names) {
            if (name != text) continue;
            auto node = std::make_shared<Node>();
            node->kind = Node::Member;
            node->collection = collection;
            node->text = value;
            return node;
        }
        return nullptr;
    }
    NodePtr comparison() {
        if (t_[i_].kind != Token::Word) return nullptr;
        std::string name = lower(t_[i_++].text);
        if (name == "properties") return hasProperty();
        // Stands alone, without operator or value: in sharedWithMe = true the = is left over and
        // query() refuses it.
        if (name == "sharedwithme") {
            auto node = std::make_shared<Node>();
            node->kind = Node::SharedWithMe;
            return node;
        }
        const FieldRule* rule = nullptr;
        for (const FieldRule& f : kFields)
            if (name == f.name) rule = &f;
        std::optional<Op> op = operatorOf(t_[i_]);
        // For fullText = 'x' the rule's ops is 64 and the bit of Eq is 1, so the result is 0 and
        // the query is refused.
        if (!rule || !op || (rule->ops & bit(*op)) == 0) return nullptr;
        const Token value = t_[++i_];
        if (value.kind == Token::End) return nullptr;
        ++i_;
        // kind keeps its default, Compare, which evaluate passes on to compareField.
        auto node = std::make_shared<Node>();
        node->field = rule->field;
        node->op = *op;
        if (rule->kind == ValueKind::Bool) {
            if (value.kind != Token::Word) return nullptr;
            std::string word = lower(value.text);
            if (word != "true" && word != "false") return nullptr;
            node->flag = word == "true";
            return node;
        }
        if (value.kind != Token::String) return nullptr;
        if (rule->kind == ValueKind::Date) {
            std::optional<int64_t> date = parseRfc3339(value.text);
            if (!date) return nullptr;
            node->date = *date;
            return node;
        }
        // Only contains ignores case: compareField folds the entry's side for it, while = and !=
        // compare the text as written.
        node->text = *op == Op::Contains ? lower(value.text) : value.text;
        return node;
    }

    // properties has { key='K' and value='V' [and visibility='PUBLIC'|'PRIVATE'] },
    // the three in any order; visibility PUBLIC when left out.
    NodePtr hasProperty() {
        if (!isKeyword(t_[i_], "has") || t_[i_ + 1].kind != Token::OpenBrace) return nullptr;
        i_ += 2;
        auto node = std::make_shared<Node>();
        node->kind = Node::HasProperty;
        node->property.visibility = "PUBLIC";
        bool key = false, value = false, visibility = false;
        for (;;) {
            // The checks stop at the first mismatch, so a list that breaks off early is not read
            // past End.
            if (t_[i_].kind != Token::Word || t_[i_ + 1].kind != Token::Operator ||
                t_[i_ + 1].text != "=" || t_[i_ + 2].kind != Token::String)
                return nullptr;
            std::string name = lower(t_[i_].text), text = t_[i_ + 2].text;
            i_ += 3;
            bool* seen = name == "key"          ? &key
                         : name == "value"      ? &value
                         : name == "visibility" ? &visibility
                                                : nullptr;
            // Refuses a name other than these three and one given twice.
            if (seen == nullptr || *seen) return nullptr;
            *seen = true;
            (name == "key"     ? node->property.key
             : name == "value" ? node->property.value
                               : node->property.visibility) = text;
            if (!isKeyword(t_[i_], "and")) break;
            ++i_;
        }
        if (t_[i_].kind != Token::CloseBrace || !key || !value) return nullptr;
        if (node->property.visibility != "PUBLIC" && node->property.visibility != "PRIVATE")
            return nullptr;
        ++i_;
        return node;
    }

    std::vector<Token> t_;
    size_t i_ = 0;
};

template <typename T> bool compare(const T& a, Op op, const T& b) {
    switch (op) {
    case Op::Eq:
        return a == b;
    case Op::Ne:
        return !(a == b);
    case Op::Lt:
        return a < b;
    case Op::Le:
        return a <= b;
    case Op::Gt:
        return a > b;
    case Op::Ge:
        return a >= b;
    case Op::Contains:
        return false;
    }
    return false;
}

bool compareField(const Node& n, const DriveFile& f) {
    switch (n.field) {
    case Field::Title:
        return n.op == Op::Contains ? wordMatch(lower(f.title), n.text, false)
                                    : compare(f.title, n.op, n.text);
    case Field::FullText:
        // op is not looked at: kFields allows only contains here, so n.text is already folded.
        return wordMatch(lower(f.title), n.text, true) ||
               wordMatch(lower(f.description), n.text, true) ||
               wordMatch(lower(f.content()), n.text, true);
    case Field::MimeType:
        return n.op == Op::Contains ? lower(f.mimeType).find(n.text) != std::string::npos
                                    : compare(f.mimeType, n.op, n.text);
    case Field::ModifiedDate:
    case Field::CreatedDate:
    case Field::LastViewed: {
        // lastViewedByMeDate is answered from modifiedDate. An entry's date that cannot be read
        // fails every operator, != included, so a "not" around the comparison holds.
        auto date = parseRfc3339(n.field == Field::CreatedDate ? f.createdDate : f.modifiedDate);
        return date && compare(*date, n.op, n.date);
    }
    case Field::Trashed:
        return compare(f.trashed, n.op, n.flag);
    case Field::Starred:
        return compare(f.starred, n.op, n.flag);
    case Field::Hidden:
        // No entry counts as hidden: hidden = false matches them all and hidden = true none.
        return compare(false, n.op, n.flag);
    }
    return false;
}

// 'USER' in owners|writers|readers: the account ('me' or its address) owns
// its own entries, writes where it may edit and reads all it sees; another
// user owns and writes the entries of theirs shared with the account.
bool memberOf(const Node& n, const DriveFile& f, const QueryContext& c) {
    bool me = n.text == "me" || lower(n.text) == lower(c.userEmail);
    bool theirs = !f.owner.empty() && lower(n.text) == lower(f.owner);
    switch (n.collection) {
    case Collection::Owners:
        // An empty owner is not enough for the account to own an entry: one with a driveId is left
        // out.
        return me ? f.owner.empty() && f.driveId.empty() : theirs;
    case Collection::Writers:
        return me ? f.editable() : theirs;
    default:
        return me || theirs;
    }
}

bool evaluate(const Node& n, const DriveFile& f, const QueryContext& c) {
    switch (n.kind) {
    case Node::And:
        // The right side is skipped when the left one decides, so a cheap condition written first
        // can save a fullText search.
        return evaluate(*n.left, f, c) && evaluate(*n.right, f, c);
    case Node::Or:
        return evaluate(*n.left, f, c) || evaluate(*n.right, f, c);
    case Node::Not:
        return !evaluate(*n.left, f, c);
    case Node::SharedWithMe:
        return f.sharedDirectly && !f.owner.empty();
    case Node::HasProperty:
        return std::find(f.properties.begin(), f.properties.end(), n.property) !=
               f.properties.end();
    case Node::Member:
        // "root" is replaced only now, so a parsed query does not depend on the root's id. An
        // entry without a parent matches no id, not even an empty one.
        if (n.collection == Collection::Parents)
            return !f.parent.empty() && f.parent == (n.text == "root" ? c.rootId : n.text);
        return memberOf(n, f, c);
    case Node::Compare:
        return compareField(n, f);
    }
    return false;
}
} // namespace

std::optional<FilesQuery> FilesQuery::parse(const std::string& q) {
    FilesQuery query;
    std::vector<Token> tokens = tokenize(q);
    // Just End: q was empty or only white space, and root_ stays null.
    if (tokens.size() == 1) return query;
    for (const Token& t : tokens)
        if (t.kind == Token::Bad) return std::nullopt;
    query.root_ = Parser(std::move(tokens)).query();
    // A failed parse has to stop here, because matches takes a null root_ to match everything.
    if (!query.root_) return std::nullopt;
    return query;
}

bool FilesQuery::matches(const DriveFile& file, const QueryContext& context) const {
    return !root_ || evaluate(*root_, file, context);
}

std::optional<int64_t> parseRfc3339(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n gives the number of characters read and so enforces full width: 2016-8-3 yields three
    // numbers but a count of 8, and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return std::nullopt;
    size_t i = 10;
    int64_t millis = 0;
    if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
        int n = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &hour, &minute, &n) != 2 || n != 5)
            return std::nullopt;
        i += 6;
        if (i < text.size() && text[i] == ':') {
            if (std::sscanf(text.c_str() + i + 1, "%2d%n", &second, &n) != 1 || n != 2)
                return std::nullopt;
            i += 3;
            if (i < text.size() && text[i] == '.') {
                // Digits are worth 100, 10 and 1 milliseconds, then 0: .25 gives 250, and what
                // follows the third digit adds nothing.
                int64_t scale = 100;
                for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
                     ++i, scale /= 10)
                    millis += (text[i] - '0') * scale;
            }
        }
    }
    int64_t offset = 0; // minutes east of UTC
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int zh = 0, zm = 0, n = 0;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d%n", &zh, &zm, &n) != 2 || n != 5)
            return std::nullopt;
        offset = (text[i] == '-' ? -1 : 1) * (zh * 60 + zm);
        i += 6;
    }
    // i moved past each part that was understood, so falling short of the end means text that is
    // no part of a date. Second 60 is let through, as in a leap second.
    if (i != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    // A zone east of UTC is ahead of it, so its offset is taken off: 1970-01-02T00:00:00+01:00 is
    // 86400 - 3600 = 82800 seconds, returned as 82800000.
    int64_t seconds =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + second - offset * 60;
    return seconds * 1000 + millis;
}

} // namespace emu
