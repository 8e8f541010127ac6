#pragma once
// The program's log: one line per event, with a timestamp and a level, written
// whole to one destination. Any thread may log; lines never interleave. Until
// it is set up the log goes to standard error at level info.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

enum class LogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Lines of a level above the threshold are dropped.
void SetLogThreshold(LogLevel threshold);
LogLevel LogThreshold();
// True when a line of this level would be written (to skip building costly lines).
bool LogEnabled(LogLevel level);

// Appends to the file at path (created with mode 0600, or made 0600 when it is
// there) from now on. False with the reason in error when it cannot be opened
// or its mode cannot be set; the destination then stays.
bool SetLogFile(const std::string& path, std::string& error);
// Writes to standard error from now on (the default).
void SetLogToStandardError();
// Tests: the time stamped on each line (null: the system clock).
void SetLogClock(LogClock clock);
// Every later line shows "[hidden]" in place of this text in any of its forms
// (hideSecret; texts shorter than four characters are not taken).
void HideInLog(const std::string& secret);

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "2026-01-14 09:30:05.042 INFO  text" in local time, ending in a line feed;
// line breaks within text become " / " and other control characters escapes
// (escapeControls).
std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level,
                          const std::string& text);
// "error", "warning", "info", "debug".
const char* LogLevelName(LogLevel level);
std::optional<LogLevel> ParseLogLevel(const std::string& name);
