/*
 * Runs AmigaDOS calls from standard input against a handler started without a mount. Settings are
 * checked and the log is set up before the handler starts, because StartHandler already looks at
 * the log level. The console lives in an inner block, so its files and locks are let go before the
 * device they belong to is dismounted.
 */
#include "cli/dos_console.h"

#include "base/log.h"
#include "base/shown_text.h"
#include "cli/dos_calls.h"
#include "cli/handler_start.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

int failed(const std::string& reason) {
    std::fprintf(stderr, "cirrusvol: %s\n", escapeControls(reason, true).c_str());
    return 1;
}

// Runs the calls of standard input until its end; false when a line was not a call.
bool runCalls(DosConsole& console) {
    bool allCalls = true;
    std::string line, out, error;
    // Blank and comment lines are counted too, so the number in an error is the line's place in
    // the input.
    for (size_t number = 1; std::getline(std::cin, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        if (console.Run(line, out, error)) {
            std::fputs((out + "\n").c_str(), stdout);
            // Flushed line by line, so that a program driving this through a pipe sees a result
            // before it sends its next call.
            std::fflush(stdout);
        } else {
            allCalls = false;
            std::fprintf(stderr, "cirrusvol: line %zu: %s\n", number,
                         escapeControls(error, true).c_str());
        }
    }
    return allCalls;
}
} // namespace

int RunDos(const Invocation& run) {
    const CommandLine& o = run.options;
    std::string problem = SettingsProblem(run);
    if (!problem.empty()) return failed(problem);
    if (!o.logFile.empty()) {
        std::string error;
        if (!SetLogFile(o.logFile, error)) return failed(error);
    }
    SetLogThreshold(o.logLevel.value_or(LogLevel::Info));
    HideSecretsInLog(run);

    std::string reason;
    StartedHandler started = StartHandler(run, LocalNames{}, "auto", reason);
    if (!started.device) return failed("the drive could not be reached: " + reason);
    started.requesters->started();
    bool allCalls;
    {
        DosConsole console(*started.device);
        allCalls = runCalls(console);
        // Called here rather than left to the destructor, so that failures get printed; they do
        // not change the exit status.
        for (const std::string& failure : console.Finish())
            std::fprintf(stderr, "cirrusvol: %s\n", failure.c_str());
    }
    started.device->Dismount();
    return allCalls ? 0 : 1;
}
