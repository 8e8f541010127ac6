// cirrusvol-emulator: serves the emulated Drive API v2 and OAuth2 endpoints.
#include "emulator.h"
#include "tokens.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {
// The only thing the handler touches: a signal handler may do very little, so it sets this flag
// and leaves the shutdown to the wait loop in main.
std::atomic<bool> stopRequested{false};
void onSignal(int) {
    stopRequested = true;
}

// Returns the exit code 2, so that main can end with "return usage(...)". A null error prints the
// usage text alone.
int usage(const char* error) {
    if (error != nullptr) std::fprintf(stderr, "cirrusvol-emulator: %s\n", error);
    std::fprintf(stderr,
                 "usage: cirrusvol-emulator [--listen HOST:PORT] [--tls] [--seed demo|empty] "
                 "[--import DIR]\n"
                 "                          [--state DIR] [--client-settings DIR] "
                 "[--token-lifetime SECONDS]\n"
                 "                          [--latency-ms N] [--faults FILE] [--code CODE]... "
                 "[--allow-oob]\n"
                 "                          [--quota BYTES] [--upload-session-lifetime SECONDS]\n"
                 "                          [--rate-limit REQUESTS_PER_SECOND] [--admin-token]\n");
    return 2;
}

// Hands the whole file to addFaults as one text. On failure error names the path, ready for
// usage() to print.
bool loadFaults(emu::Emulator& emulator, const std::string& path, std::string& error) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A file that cannot be opened has failbit set without eofbit and ends here. An empty file
    // passes, and addFaults gets an empty text.
    if (!in.good() && !in.eof()) {
        error = "cannot read faults file " + path;
        return false;
    }
    if (!emulator.addFaults(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv) {
    emu::EmulatorOptions options;
    std::string clientSettings, faults;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It exits by itself because a lambda cannot return from main. The next argument is taken
        // whatever it looks like: "--state --tls" makes "--tls" the folder.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                usage((std::string(name) + " needs a value").c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--listen") {
            std::string hp = value("--listen");
            // The last colon splits, so a host may hold colons itself: "[::1]:8080" gives host
            // "[::1]" and port 8080.
            size_t colon = hp.rfind(':');
            if (colon == std::string::npos) return usage("--listen wants HOST:PORT");
            options.host = hp.substr(0, colon);
            options.port = std::atoi(hp.c_str() + colon + 1);
        } else if (arg == "--tls")
            options.tls = true;
        else if (arg == "--seed") {
            options.seed = value("--seed");
            if (options.seed != "demo" && options.seed != "empty")
                return usage("--seed is demo or empty");
        } else if (arg == "--import")
            options.importFolder = value("--import");
        else if (arg == "--state")
            options.stateFolder = value("--state");
        else if (arg == "--client-settings")
            clientSettings = value("--client-settings");
        else if (arg == "--token-lifetime")
            options.tokenLifetime = std::atoi(value("--token-lifetime"));
        else if (arg == "--latency-ms")
            options.latencyMs = std::atoi(value("--latency-ms"));
        else if (arg == "--faults")
            faults = value("--faults");
        else if (arg == "--code")
            options.oneTimeCodes.push_back(value("--code"));
        else if (arg == "--allow-oob")
            options.allowOob = true;
        else if (arg == "--quota")
            options.quotaBytesTotal = std::atoll(value("--quota"));
        else if (arg == "--upload-session-lifetime")
            options.uploadSessionLifetime = std::atoi(value("--upload-session-lifetime"));
        else if (arg == "--rate-limit")
            options.rateLimit = std::atof(value("--rate-limit"));
        else if (arg == "--admin-token")
            options.adminToken = emu::newAdminToken();
        else if (arg == "--tls-dir")
            options.tlsFolder = value("--tls-dir");
        else if (arg == "--help" || arg == "-h")
            return usage(nullptr);
        else
            return usage(("unknown option " + arg).c_str());
    }
    // Runs after the loop, so the order of --import and --seed does not matter: an import takes
    // the place of the demo files even when --seed demo was given.
    if (!options.importFolder.empty() && options.seed == "demo") options.seed = "empty";
    // main prints no token, so the settings folder is where the user finds it. Checked after the
    // loop, as the two options may come in either order.
    if (!options.adminToken.empty() && clientSettings.empty())
        return usage("--admin-token writes the token into --client-settings DIR: name one");
    emu::Emulator emulator(options);
    std::string error;
    // Faults go in before start(), so that they are in place when serving begins. An unusable
    // faults file ends with code 2, a failed start with 1.
    if (!faults.empty() && !loadFaults(emulator, faults, error)) return usage(error.c_str());
    if (!emulator.start(error)) {
        std::fprintf(stderr, "cirrusvol-emulator: %s\n", error.c_str());
        return 1;
    }
    if (!clientSettings.empty() && !emulator.writeClientSettings(clientSettings, error)) {
        std::fprintf(stderr, "cirrusvol-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", emulator.baseUrl().c_str());
    if (options.tls) std::printf("ca_file %s\n", emulator.caFile().c_str());
    // Stdout is fully buffered when it is a pipe; without the flush a parent process waiting for
    // the URL would read nothing while the loop below runs.
    std::fflush(stdout);
    // From here on SIGINT and SIGTERM lead to stop() and exit code 0; the loop notices the flag
    // within about 100 ms.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    emulator.stop();
    return 0;
}
