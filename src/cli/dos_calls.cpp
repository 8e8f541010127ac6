/*
 * Runs AmigaDOS file calls typed one to a line and answers each with its result and IoErr.
 * DosConsole::Run splits the line into words, finds the function's row in kCalls, settles the
 * argument values and hands them to the row's function, which converts them through Args, sends
 * the call and formats the reply. What must last between lines is kept in the DosConsole: locks
 * and files are only appended to, so L1 or F1 keeps its meaning after release, and names are
 * resolved from currentDir. Bad input travels back to Run as a UsageError. Finish releases what is
 * still open or held.
 */
#include "cli/dos_calls.h"

#include "base/ascii.h"
#include "support/dates.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A line that is not a call this console can make; caught by DosConsole::Run.
struct UsageError {
    std::string text;
};

// start lets argumentsOf cut the untouched rest of the line, and quoted tells a text argument in
// quotes from one that runs to the line's end.
struct Word {
    std::string text;
    size_t start = 0; // where the word begins on the line
    bool quoted = false;
};

// Function names and keywords are matched folding only A-Z.
bool sameWord(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAsciiLetter(a[i]) != foldAsciiLetter(b[i])) return false;
    return true;
}

// A quoted word from its opening quote at line[i]: C escapes, \xHH takes at most
// two digits, \ooo at most three. i ends after the closing quote.
std::string quotedWord(const std::string& line, size_t& i) {
    static const std::pair<char, char> kSimple[] = {
        {'n', '\n'}, {'t', '\t'},   {'r', '\r'},  {'a', '\a'}, {'b', '\b'}, {'f', '\f'},
        {'v', '\v'}, {'e', '\x1b'}, {'\\', '\\'}, {'"', '"'},  {'\'', '\''}};
    std::string out;
    for (++i; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the loop and is reported as a missing closing
        // quote.
        if (++i >= line.size()) break;
        c = line[i];
        bool known = false;
        for (auto [name, value] : kSimple)
            if (c == name) {
                out += value;
                known = true;
            }
        if (known) continue;
        int value = 0, digits = 0;
        if (c == 'x') {
            while (digits < 2 && i + 1 < line.size() && hexDigitValue(line[i + 1]) >= 0) {
                value = value * 16 + hexDigitValue(line[++i]);
                ++digits;
            }
        } else {
            // Octal digits have no prefix letter, so i steps back one to make line[i + 1] the
            // first digit. "\101" gives 1, 8, then 65, the letter A. A character that is no octal
            // digit leaves digits at 0 and is refused below.
            for (--i; digits < 3 && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '7';
                 ++digits)
                value = value * 8 + (line[++i] - '0');
        }
        if (digits == 0) throw UsageError{std::string("unknown escape \\") + c};
        out += static_cast<char>(value);
    }
    throw UsageError{"a quoted word has no closing quote"};
}

// Quotes count only at the start of a word: ab"c d" gives the two words ab"c and d". Outside
// quotes a backslash is an ordinary character. A blank line gives no words, while "" gives one
// empty quoted word.
std::vector<Word> splitWords(const std::string& line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        Word word;
        word.start = i;
        if (line[i] == '"') {
            word.quoted = true;
            word.text = quotedWord(line, i);
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word.text += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

// bytes in double quotes, with C escapes for the quote, the backslash and every
// byte outside printable ASCII.
std::string escaped(const char* bytes, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that a byte from 0x80 up is not negative when it is compared and shifted to
        // index kHex: 0xE9 becomes \xE9. The two digits are written even for small values, so
        // quotedWord reads the same byte back when a hex digit follows, as in \x01A.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F)
            out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// The arguments of one call, read as its row names them.
class Args {
  public:
    Args(DosConsole& console, std::vector<std::string> values)
        : console_(console), values_(std::move(values)) {}

    // As a C string the value ends at its first zero byte; word() keeps the whole length for
    // callers that need it. Neither checks i, so a row's argument count must cover each index its
    // function reads.
    const char* text(size_t i) const { return values_[i].c_str(); }
    const std::string& word(size_t i) const { return values_[i]; }

    // "0" (the zero lock) or a lock a call made, held or not.
    BPTR lock(size_t i) const {
        if (values_[i] == "0") return 0;
        size_t n = numbered(i, 'L', console_.locks.size());
        return console_.locks[n - 1];
    }
    size_t lockNumber(size_t i) const { return numbered(i, 'L', console_.locks.size()); }

    // An open file a call made; once closed, the record it had at Close.
    FileHandle* file(size_t i) const {
        // The pointer returned for a closed file leads into console_.files, so it must not be kept
        // across an Open, which may move the elements.
        DosConsole::OpenFile& f = console_.files[numbered(i, 'F', console_.files.size()) - 1];
        return f.fh != nullptr ? f.fh : &f.closed;
    }
    size_t fileNumber(size_t i) const { return numbered(i, 'F', console_.files.size()); }

    LONG number(size_t i) const {
        const std::string& v = values_[i];
        // strtoll reports overflow only through errno, which has to be cleared first. Base 0 takes
        // 0x10 as 16 and 010 as 8. The range covers signed and unsigned 32-bit values, so
        // 0xFFFFFFFF is accepted and becomes -1.
        errno = 0;
        char* end = nullptr;
        long long value = std::strtoll(v.c_str(), &end, 0);
        if (v.empty() || *end != 0 || errno != 0 || value < INT32_MIN || value > UINT32_MAX)
            throw UsageError{"'" + v + "' is not a 32-bit number"};
        return static_cast<LONG>(value);
    }

    LONG choice(size_t i, std::initializer_list<std::pair<const char*, LONG>> choices) const {
        // Collects the names passed over, so a word that matches none is answered with the full
        // choice, such as 'both' is not SHARED|EXCLUSIVE.
        std::string names;
        for (auto [name, value] : choices) {
            if (sameWord(values_[i], name)) return value;
            names += (names.empty() ? "" : "|") + std::string(name);
        }
        throw UsageError{"'" + values_[i] + "' is not " + names};
    }

  private:
    // Turns "L2" or "l2" into 2, counting from 1; callers subtract 1 to index the vector. With two
    // locks made, L0, L3 and L2x are all refused. end stays null when the letter is wrong, so n ==
    // 0 must be tested before *end.
    size_t numbered(size_t i, char letter, size_t count) const {
        const std::string& v = values_[i];
        char* end = nullptr;
        unsigned long n = v.size() > 1 && (v[0] == letter || v[0] == (letter | 0x20))
                              ? std::strtoul(v.c_str() + 1, &end, 10)
                              : 0;
        if (n == 0 || *end != 0 || n > count)
            throw UsageError{"'" + v + "' names no " + (letter == 'L' ? "lock" : "open file") +
                             " made here (" + letter + "1.." + letter + std::to_string(count) +
                             ")"};
        return n;
    }

    DosConsole& console_;
    std::vector<std::string> values_;
};

std::string number(intptr_t value) {
    return std::to_string(static_cast<long long>(value));
}

// RESULT IOERR of a reply whose result is printed as a number.
std::string plain(DosConsole& c, const DosReply& reply) {
    // Remembered because CurrentDir sends nothing and prints this value as its IoErr.
    c.ioErr = static_cast<LONG>(reply.res2);
    return number(reply.res1) + " " + number(reply.res2);
}

// A reply that is a new lock when not 0: named L<n>.
std::string newLock(DosConsole& c, const DosReply& reply) {
    // A failed call uses up no number. On success locks and lockHeld grow together, since they
    // share one index: the third lock made is named L3 and sits at index 2 of both.
    if (!reply.ok()) return plain(c, reply);
    c.ioErr = static_cast<LONG>(reply.res2);
    c.locks.push_back(reply.res1);
    c.lockHeld.push_back(true);
    return "L" + std::to_string(c.locks.size()) + " " + number(reply.res2);
}

// Searches from the newest lock back, since a lock value can come again after an UnLock: with the
// values 5, 9, 5 the lock 5 is named L3. A value not in the list is printed as a number.
std::string lockName(const DosConsole& c, BPTR lock) {
    if (lock == 0) return "0";
    for (size_t i = c.locks.size(); i > 0; --i)
        if (c.locks[i - 1] == lock) return "L" + std::to_string(i);
    return number(lock);
}

std::string typeName(LONG type) {
    if (type == ST_ROOT) return "root";
    if (type == ST_USERDIR) return "dir";
    if (type == ST_FILE) return "file";
    return std::to_string(type);
}

// RESULT IOERR "name" size type date of an examine.
std::string examined(DosConsole& c, const DosReply& reply, const FileInfoBlock& fib) {
    std::string out = plain(c, reply);
    if (!reply.ok()) return out;
    // The name's first byte is its length and the characters follow. The cap of 107 keeps a bad
    // length from reading past the name field.
    auto length = static_cast<unsigned char>(fib.fib_FileName[0]);
    return out + " " + escaped(fib.fib_FileName + 1, std::min<size_t>(length, 107)) + " " +
           std::to_string(fib.fib_Size) + " " + typeName(fib.fib_DirEntryType) + " " +
           formatDate(fib.fib_Date).substr(0, 19);
}

const std::initializer_list<std::pair<const char*, LONG>> kSeekModes = {
    {"BEGINNING", OFFSET_BEGINNING}, {"CURRENT", OFFSET_CURRENT}, {"END", OFFSET_END}};

std::string lockCall(DosConsole& c, const Args& a) {
    LONG mode = a.choice(1, {{"SHARED", SHARED_LOCK}, {"EXCLUSIVE", EXCLUSIVE_LOCK}});
    return newLock(c, c.dos().Lock(c.currentDir, a.text(0), mode));
}

std::string unLockCall(DosConsole& c, const Args& a) {
    BPTR lock = a.lock(0);
    // Marked as released before the reply is known, so Finish does not unlock it again even if
    // this call fails. The value stays in locks, so a second UnLock L1 sends it once more. The
    // zero lock has no entry to mark.
    if (lock != 0) c.lockHeld[a.lockNumber(0) - 1] = false;
    return plain(c, c.dos().UnLock(lock));
}

std::string dupLockCall(DosConsole& c, const Args& a) {
    return newLock(c, c.dos().DupLock(a.lock(0)));
}

std::string parentDirCall(DosConsole& c, const Args& a) {
    return newLock(c, c.dos().ParentDir(a.lock(0)));
}

// Sends nothing: the old current folder, and IoErr() as it was.
std::string currentDirCall(DosConsole& c, const Args& a) {
    BPTR old = c.currentDir;
    // A word that names no lock throws here, before the assignment, so the current folder stays as
    // it was.
    c.currentDir = a.lock(0);
    return lockName(c, old) + " " + std::to_string(c.ioErr);
}

std::string examineCall(DosConsole& c, const Args& a) {
    BPTR lock = a.lock(0);
    // The block is kept under the lock's value because ExNext continues from what the previous
    // Examine or ExNext left in it. Clearing it here starts a new scan; exNextCall must not clear
    // it.
    FileInfoBlock& fib = c.examined[lock];
    fib = FileInfoBlock{};
    return examined(c, c.dos().Examine(lock, &fib), fib);
}

std::string exNextCall(DosConsole& c, const Args& a) {
    BPTR lock = a.lock(0);
    FileInfoBlock& fib = c.examined[lock];
    return examined(c, c.dos().ExNext(lock, &fib), fib);
}

std::string infoCall(DosConsole& c, const Args& a) {
    InfoData info{};
    return plain(c, c.dos().Info(a.lock(0), &info));
}

std::string openCall(DosConsole& c, const Args& a) {
    LONG mode = a.choice(
        1, {{"OLDFILE", MODE_OLDFILE}, {"NEWFILE", MODE_NEWFILE}, {"READWRITE", MODE_READWRITE}});
    FileHandle* fh = nullptr;
    DosReply reply = c.dos().Open(c.currentDir, a.text(0), mode, &fh);
    if (!reply.ok()) return plain(c, reply);
    c.ioErr = static_cast<LONG>(reply.res2);
    c.files.push_back({fh, {}});
    return "F" + std::to_string(c.files.size()) + " " + number(reply.res2);
}

// Frees the record whatever the reply; the file's name keeps a copy of it.
std::string closeCall(DosConsole& c, const Args& a) {
    DosConsole::OpenFile& f = c.files[a.fileNumber(0) - 1];
    // After the first Close there is no record left to pass to Close, so a repeated one sends the
    // bare ACTION_END packet with the saved fh_Arg1.
    if (f.fh == nullptr) {
        FileHandle stale = f.closed;
        return plain(c, c.dos().Packet(ACTION_END, stale.fh_Arg1));
    }
    // The copy has to be taken before Close frees the record. Setting fh to null keeps Finish from
    // closing it again and makes Args::file return the copy.
    f.closed = *f.fh;
    FileHandle* fh = std::exchange(f.fh, nullptr);
    return plain(c, c.dos().Close(fh));
}

std::string readCall(DosConsole& c, const Args& a) {
    LONG length = a.number(1);
    constexpr LONG kMostRead = 1 << 24;
    // Checked before the buffer is allocated; the limit is 16777216 bytes.
    if (length < 0 || length > kMostRead)
        throw UsageError{"Read takes 0 to " + std::to_string(kMostRead) + " bytes"};
    std::string buffer(static_cast<size_t>(length), '\0');
    DosReply reply = c.dos().Read(a.file(0), buffer.data(), length);
    // A negative result means failure and shows as an empty "" after the two numbers. The upper
    // bound keeps escaped inside the buffer whatever count the reply holds.
    size_t got =
        reply.res1 > 0 ? std::min<size_t>(static_cast<size_t>(reply.res1), buffer.size()) : 0;
    return plain(c, reply) + " " + escaped(buffer.data(), got);
}

std::string writeCall(DosConsole& c, const Args& a) {
    // Uses word() rather than text(), so zero bytes written as \0 are counted and sent.
    const std::string& text = a.word(1);
    return plain(c, c.dos().Write(a.file(0), text.data(), static_cast<LONG>(text.size())));
}

std::string seekCall(DosConsole& c, const Args& a) {
    return plain(c, c.dos().Seek(a.file(0), a.number(1), a.choice(2, kSeekModes)));
}

std::string setFileSizeCall(DosConsole& c, const Args& a) {
    return plain(c, c.dos().SetFileSize(a.file(0), a.number(1), a.choice(2, kSeekModes)));
}

std::string deleteFileCall(DosConsole& c, const Args& a) {
    return plain(c, c.dos().DeleteFile(c.currentDir, a.text(0)));
}

std::string renameCall(DosConsole& c, const Args& a) {
    return plain(c, c.dos().Rename(c.currentDir, a.text(0), c.currentDir, a.text(1)));
}

std::string createDirCall(DosConsole& c, const Args& a) {
    return newLock(c, c.dos().CreateDir(c.currentDir, a.text(0)));
}

std::string setFileDateCall(DosConsole& c, const Args& a) {
    DateStamp date{};
    // The length test holds the input to the 19 characters of the form named in the message,
    // whatever other forms parseDate takes.
    if (a.word(1).size() != 19 || !parseDate(a.text(1), &date))
        throw UsageError{"'" + a.word(1) + "' is not a date YYYY-MM-DDTHH:MM:SS (UTC)"};
    return plain(c, c.dos().SetFileDate(c.currentDir, a.text(0), &date));
}

std::string setCommentCall(DosConsole& c, const Args& a) {
    return plain(c, c.dos().SetComment(c.currentDir, a.text(0), a.text(1)));
}

std::string setProtectionCall(DosConsole& c, const Args& a) {
    return plain(c,
                 c.dos().SetProtection(c.currentDir, a.text(0), static_cast<ULONG>(a.number(1))));
}

using CallFunction = std::string (*)(DosConsole&, const Args&);

// The synopsis up to its first space is the name Run matches, and the whole of it is what a count
// error and DosConsoleCalls show. arguments must agree with it and with the indexes that run
// reads.
struct CallRow {
    const char* synopsis; // the function's name, then its arguments
    size_t arguments;
    bool textLast; // the last argument, unquoted, is the rest of the line
    CallFunction run;
};

const CallRow kCalls[] = {
    {"Lock NAME SHARED|EXCLUSIVE", 2, false, lockCall},
    {"UnLock L", 1, false, unLockCall},
    {"DupLock L", 1, false, dupLockCall},
    {"ParentDir L", 1, false, parentDirCall},
    {"CurrentDir L", 1, false, currentDirCall},
    {"Examine L", 1, false, examineCall},
    {"ExNext L", 1, false, exNextCall},
    {"Info L", 1, false, infoCall},
    {"Open NAME OLDFILE|NEWFILE|READWRITE", 2, false, openCall},
    {"Close F", 1, false, closeCall},
    {"Read F N", 2, false, readCall},
    {"Write F TEXT", 2, true, writeCall},
    {"Seek F OFFSET BEGINNING|CURRENT|END", 3, false, seekCall},
    {"SetFileSize F SIZE BEGINNING|CURRENT|END", 3, false, setFileSizeCall},
    {"DeleteFile NAME", 1, false, deleteFileCall},
    {"Rename OLD NEW", 2, false, renameCall},
    {"CreateDir NAME", 1, false, createDirCall},
    {"SetFileDate NAME YYYY-MM-DDTHH:MM:SS", 2, false, setFileDateCall},
    {"SetComment NAME TEXT", 2, true, setCommentCall},
    {"SetProtection NAME BITS", 2, false, setProtectionCall},
};

std::string functionName(const CallRow& row) {
    const char* space = std::strchr(row.synopsis, ' ');
    return std::string(row.synopsis,
                       space != nullptr ? space : row.synopsis + std::strlen(row.synopsis));
}

// The argument values of a call's words (words[0] is the function).
std::vector<std::string> argumentsOf(const CallRow& row, const std::string& line,
                                     const std::vector<Word>& words) {
    size_t given = words.size() - 1;
    std::vector<std::string> values;
    // For Write F1 hello  big world, given is 4 and words[2] starts at 9, so the text is cut from
    // there with its double space kept and blanks at the end dropped. Backslashes in it stay as
    // typed, yet splitWords has already seen the line, so a later word that opens a quote must
    // close it. A quoted text followed by more words fails the count below.
    if (row.textLast && given > row.arguments && !words[row.arguments].quoted) {
        for (size_t i = 1; i < row.arguments; ++i) values.push_back(words[i].text);
        std::string rest = line.substr(words[row.arguments].start);
        rest.erase(rest.find_last_not_of(" \t") + 1);
        values.push_back(rest);
        return values;
    }
    if (given != row.arguments)
        throw UsageError{functionName(row) + " takes " + std::to_string(row.arguments) +
                         " argument" + (row.arguments == 1 ? "" : "s") + ": " + row.synopsis};
    for (size_t i = 1; i < words.size(); ++i) values.push_back(words[i].text);
    return values;
}
} // namespace

// The pointers lead to string literals in kCalls and stay valid for the whole run.
std::vector<const char*> DosConsoleCalls() {
    std::vector<const char*> out;
    for (const CallRow& row : kCalls) out.push_back(row.synopsis);
    return out;
}

bool DosConsole::Run(const std::string& line, std::string& out, std::string& error) {
    try {
        std::vector<Word> words = splitWords(line);
        if (words.empty()) throw UsageError{"no call on the line"};
        for (const CallRow& row : kCalls) {
            std::string name = functionName(row);
            // A quoted first word never names a call, even if its text matches.
            if (words[0].quoted || !sameWord(words[0].text, name)) continue;
            Args args(*this, argumentsOf(row, line, words));
            // The row functions read their arguments before they send anything, so a UsageError
            // from here means no call was made, and out is left unchanged. A call that fails in
            // the file system still returns true, with the failure in out.
            out = name + " -> " + row.run(*this, args);
            return true;
        }
        throw UsageError{"unknown call '" + words[0].text + "'"};
    } catch (const UsageError& usage) {
        error = usage.text;
        return false;
    }
}

// Closes files first, then unlocks locks, and reports only releases that failed. Each entry is
// marked released before its reply is checked, so a second Finish sends nothing for it and returns
// no failures.
std::vector<std::string> DosConsole::Finish() {
    std::vector<std::string> failures;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].fh == nullptr) continue;
        files[i].closed = *files[i].fh;
        DosReply reply = dos_.Close(std::exchange(files[i].fh, nullptr));
        if (!reply.ok())
            failures.push_back("F" + std::to_string(i + 1) + " was open: Close -> " +
                               number(reply.res1) + " " + number(reply.res2));
    }
    for (size_t i = 0; i < locks.size(); ++i) {
        if (!lockHeld[i]) continue;
        lockHeld[i] = false;
        DosReply reply = dos_.UnLock(locks[i]);
        if (!reply.ok())
            failures.push_back("L" + std::to_string(i + 1) + " was held: UnLock -> " +
                               number(reply.res1) + " " + number(reply.res2));
    }
    return failures;
}

DosConsole::~DosConsole() {
    // Failures are dropped here; a caller that wants them must call Finish itself first.
    Finish();
}
