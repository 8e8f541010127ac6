/*
 * Turns printf-style calls from any thread into single timestamped lines on standard error or in a
 * log file. The public logging calls pass their arguments to one routine, which drops messages
 * beyond the threshold, formats the rest, masks registered secrets and writes the line. One
 * process-wide state holds the destination, clock and secrets behind a mutex, while the threshold
 * is atomic and read without it. Secrets must be registered before the first message that could
 * contain them, since masking happens as each line is written.
 */
#include "base/log.h"

#include "base/shown_text.h"
#include "base/terminal_foot.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct LogState {
    std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};
    std::mutex lock; // guards everything below and each write
    int fd = STDERR_FILENO;
    bool ownsFd = false;
    LogClock clock;
    std::vector<std::string> hidden;
};

// Built on first use, so logging also works from the constructors of other static objects.
LogState& logState() {
    static LogState state;
    return state;
}

// Formats twice: the first pass only measures, on a copy because a va_list cannot be read again
// once used. A formatting error yields an empty text, and the line is still written.
void logVa(LogLevel level, const char* format, va_list args) {
    if (!LogEnabled(level)) return;
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    LogState& s = logState();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const std::string& secret : s.hidden) hideSecret(text, secret);
    // The clock runs with the lock held, so it must not log or call the setters here: the mutex is
    // not recursive and the thread would deadlock.
    auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
    // On a terminal that shows the transfers, the line goes above them.
    TerminalFootWrite(s.fd, FormatLogLine(now, level, text));
}

// Swapping under the lock keeps a line from going to a descriptor already closed. Only an owned
// descriptor is closed, so standard error stays open.
void setDestination(int fd, bool owned) {
    LogState& s = logState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.ownsFd) ::close(s.fd);
    s.fd = fd;
    s.ownsFd = owned;
}
} // namespace

void SetLogThreshold(LogLevel threshold) {
    logState().threshold = static_cast<int>(threshold);
}

LogLevel LogThreshold() {
    return static_cast<LogLevel>(logState().threshold.load());
}

// Levels count up from Error (0) to Debug (3): with the threshold at Warning (1), Error and
// Warning pass, Info (2) does not.
bool LogEnabled(LogLevel level) {
    return static_cast<int>(level) <= logState().threshold.load();
}

// The current destination is replaced only after the new file is open and restricted, so a failure
// leaves logging as it was.
bool SetLogFile(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A log that was there before is made the user's alone as well: lines may
    // name what the drive holds.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // The message is built before close, which may overwrite errno.
        error =
            "cannot open the log file " + path + " for this user alone: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    setDestination(fd, true);
    return true;
}

void SetLogToStandardError() {
    setDestination(STDERR_FILENO, false);
}

void SetLogClock(LogClock clock) {
    LogState& s = logState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.clock = std::move(clock);
}

// Texts under 4 bytes are not registered, and repeats are dropped.
void HideInLog(const std::string& secret) {
    if (secret.size() < 4) return;
    LogState& s = logState();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const std::string& known : s.hidden)
        if (known == secret) return;
    s.hidden.push_back(secret);
}

void Log(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVa(level, format, args);
    va_end(args);
}

void LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVa(LogLevel::Error, format, args);
    va_end(args);
}

void LogWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVa(LogLevel::Warning, format, args);
    va_end(args);
}

void LogInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVa(LogLevel::Info, format, args);
    va_end(args);
}

void LogDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logVa(LogLevel::Debug, format, args);
    va_end(args);
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          const std::string& text) {
    using namespace std::chrono;
    time_t seconds = system_clock::to_time_t(when);
    auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    if (millis < 0) millis += 1000;
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis));
    static const char* const tags[] = {"ERROR", "WARN ", "INFO ", "DEBUG"};
    std::string line = std::string(stamp) + " " + tags[static_cast<int>(level)] + " ";
    std::string plain;
    // Line breaks are replaced before escapeControls runs, keeping a message on one line.
    for (char c : text) {
        if (c == '\n')
            plain += " / ";
        else if (c != '\r')
            plain += c;
    }
    line += escapeControls(plain);
    // Drops separators left by trailing newlines: "done\n\n" became "done /  / " and ends as
    // "done".
    while (line.size() >= 3 && line.compare(line.size() - 3, 3, " / ") == 0)
        line.resize(line.size() - 3);
    return line + "\n";
}

const char* LogLevelName(LogLevel level) {
    static const char* const names[] = {"error", "warning", "info", "debug"};
    return names[static_cast<int>(level)];
}

// Matches the exact lower-case names only, so "warn" or "Info" gives nullopt.
std::optional<LogLevel> ParseLogLevel(const std::string& name) {
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
        if (name == LogLevelName(level)) return level;
    return std::nullopt;
}
