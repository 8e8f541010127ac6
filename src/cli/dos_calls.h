#pragma once
// The calls of `cirrusvol dos`: one line of input is one AmigaDOS call made
// through the host DOS client, and gives one line of output,
// "FUNCTION -> RESULT IOERR [details]". Locks and open files that calls made are
// named L1, L2... and F1, F2... in the order they were made; a name stays
// bound to its address after UnLock or Close, so that a call with a stale lock
// or file sends the stale address, as an AmigaOS program would.
#include "dos/dos_client.h"

#include <map>
#include <string>
#include <vector>

// The synopsis of each call, e.g. "Lock NAME SHARED|EXCLUSIVE", in table order.
std::vector<const char*> DosConsoleCalls();

// Takes the calls of one console, on one thread (the task that sends the
// packets). Owns the open files' records until they are closed.
class DosConsole {
  public:
    explicit DosConsole(DosDevice& dos) : dos_(dos) {}
    DosConsole(const DosConsole&) = delete;
    DosConsole& operator=(const DosConsole&) = delete;
    // Closes what is still open (see Finish).
    ~DosConsole();

    // Runs the call on line. True with the output line (no line end) in out;
    // false with the reason in error when the line is not a call this console
    // knows, or names a lock or file it did not make (nothing is sent then).
    bool Run(const std::string& line, std::string& out, std::string& error);
    // Closes the files still open and unlocks the locks still held, as a program
    // that ends must; returns a line for each of these calls that failed.
    std::vector<std::string> Finish();

    // The call table's rows reach the state through these.
    struct OpenFile {
        FileHandle* fh = nullptr; // owned while open; null once closed
        FileHandle closed;        // the record as it was at Close, for stale use
    };
    DosDevice& dos() { return dos_; }
    BPTR currentDir = 0;
    LONG ioErr = 0;                         // IoErr() of the last call that sent a packet
    std::vector<BPTR> locks;                // L1 is locks[0]
    std::vector<bool> lockHeld;             // not yet unlocked
    std::vector<OpenFile> files;            // F1 is files[0]
    std::map<BPTR, FileInfoBlock> examined; // Examine's block, for ExNext on the same lock

  private:
    DosDevice& dos_;
};
