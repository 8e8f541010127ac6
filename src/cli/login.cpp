#include "cli/login.h"

#include "backend/google_drive_handler.h"
#include "backend/url_encoding.h"
#include "base/log.h"
#include "base/shown_text.h"
#include "cli/consent_page.h"
#include "cli/loopback_listener.h"
#include "cli/pkce.h"
#include "cli/redirect_answer.h"
#include "cli/startup_report.h"
#include "support/local_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where the consent page sends its answer.
struct Redirect {
    // Empty when nothing is configured; RunLogin fills it in once the listener has a port.
    std::string uri;
    bool loopback = false;
    int port = 0; // 0: a free one
    std::string path = "/";
};

int fail(const std::string& reason) {
    std::fprintf(stderr, "cirrusvol login: %s\n", escapeControls(reason, true).c_str());
    return 1;
}

// A configured "http://127.0.0.1:PORT/path" (or localhost) is caught there; any
// other configured URI is out-of-band (the code is pasted); none gives a
// loopback address on a free port.
Redirect chooseRedirect(const Invocation& run) {
    Redirect r;
    if (!run.redirectConfigured) {
        r.loopback = true;
        return r;
    }
    r.uri = run.config.redirectUri;
    for (const std::string prefix : {"http://127.0.0.1:", "http://localhost:"}) {
        if (r.uri.rfind(prefix, 0) != 0) continue;
        r.loopback = true;
        r.port = std::atoi(r.uri.c_str() + prefix.size());
        size_t slash = r.uri.find('/', prefix.size());
        r.path = slash == std::string::npos ? "/" : r.uri.substr(slash);
        r.path = r.path.substr(0, r.path.find('?'));
    }
    return r;
}

bool haveDesktop() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Opens the page at path in the desktop's browser. Only the page's path goes on
// the helper's command line, never the address it leads to.
void startBrowser(const std::string& path) {
    pid_t child = fork();
    if (child != 0) {
        if (child > 0) waitpid(child, nullptr, 0);
        return;
    }
    // The browser's helper outlives this process: it is a grandchild, reaped by init.
    if (fork() != 0) _exit(0);
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("xdg-open", "xdg-open", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Lines typed or pasted on standard input, read without blocking the wait.
struct InputLines {
    // Bytes read but not yet handed out as a line.
    std::string pending;
    bool open = true;
    // Reads what is there; true with a whole line in line (the last one may end
    // at end of input).
    bool next(std::string& line) {
        // Reads once per call, so it does not block when poll has just reported the input ready.
        // An interrupted read leaves the input open; end of input or another error closes it.
        char buffer[4096];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) pending.append(buffer, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
        size_t end = pending.find('\n');
        if (end == std::string::npos && open) return false;
        // At end of input end may be npos, which takes all the rest: "abc" without a line end
        // still comes out as a line. An empty rest gives false, while a blank line gives true with
        // line empty.
        line = pending.substr(0, end);
        pending.erase(0, end == std::string::npos ? pending.size() : end + 1);
        return !line.empty() || end != std::string::npos;
    }
};

// Checks an answer; "" when it carries this sign-in's code, else why not.
std::string answerProblem(const RedirectAnswer& a, const std::string& state) {
    // An answer that carries an error instead of a code passes too, and awaitCode turns it into
    // the reason.
    if (a.code.empty() && a.error.empty())
        return "no code in it: paste the address the browser ends on, or the code";
    // A bare answer is let through without a state to compare.
    if (!a.bare && (!a.hasState || a.state != state))
        return "it does not belong to this sign-in (its state differs): use the address this "
               "login printed";
    return "";
}

struct Waiting {
    const Redirect& redirect;
    LoopbackListener* listener; // null: out-of-band
    std::string state;
    int timeoutSeconds;
    // Kept open past the wait, so that RunLogin can answer it after the exchange.
    std::unique_ptr<BrowserConnection> browser; // the connection that brought the code
    LoginClock now;
    std::chrono::steady_clock::time_point deadline; // set by awaitCode
};

// Takes the answer from a browser's connection; true when the wait is over.
bool fromBrowser(Waiting& w, RedirectAnswer& answer) {
    // Needs a listener, so awaitCode calls this only when there is one.
    std::unique_ptr<BrowserConnection> c = w.listener->accept(w.deadline, w.now);
    if (!c) return false;
    RedirectAnswer a = AnswerFromRequest(c->request(), w.redirect.path);
    // Browsers also ask for things such as an icon; those requests get a 404 and the wait goes on.
    if (a.code.empty() && a.error.empty()) {
        c->answer(404, "This is where cirrusvol login waits for the consent page's answer.\n");
        return false;
    }
    std::string problem = answerProblem(a, w.state);
    if (!problem.empty()) {
        c->answer(400, "cirrusvol: this answer was not taken: " + problem + "\n");
        std::fprintf(stderr, "cirrusvol login: an answer reached %s and was not taken: %s\n",
                     w.redirect.uri.c_str(), escapeControls(problem).c_str());
        return false;
    }
    answer = a;
    w.browser = std::move(c);
    return true;
}

// Waits for the code; "" with the reason in error when none comes.
std::string awaitCode(Waiting& w, std::string& error) {
    // Set once, so answers that are turned down do not lengthen the wait.
    w.deadline = w.now() + std::chrono::seconds(w.timeoutSeconds);
    InputLines input;
    RedirectAnswer answer;
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        // The listener, when there is one, is at index 0. Standard input then comes at 1, or at 0
        // without a listener, and inputIndex is -1 once it has ended.
        if (w.listener != nullptr) fds[count++] = {w.listener->fd(), POLLIN, 0};
        int inputIndex = input.open ? static_cast<int>(count) : -1;
        if (input.open) fds[count++] = {STDIN_FILENO, POLLIN, 0};
        // Comes about only out-of-band after input has ended; with a listener the browser can
        // still answer.
        if (count == 0) {
            error = "no code was given";
            return "";
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - w.now()).count();
        if (left <= 0) {
            error = "no answer came within " + std::to_string(w.timeoutSeconds) + " seconds";
            return "";
        }
        int ready = poll(fds, count, static_cast<int>(left));
        // A timeout or a signal goes back to the top, where the time left is worked out anew and
        // ends the wait at zero.
        if (ready <= 0) continue;
        bool done = false;
        if (w.listener != nullptr && (fds[0].revents & POLLIN) != 0) done = fromBrowser(w, answer);
        std::string line;
        // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and next
        // has to read to notice the end. Otherwise poll would return at once over and over.
        if (!done && inputIndex >= 0 && fds[inputIndex].revents != 0 && input.next(line)) {
            // A bare Enter is passed over without a complaint.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            answer = AnswerFromPaste(line);
            std::string problem = answerProblem(answer, w.state);
            if (problem.empty())
                done = true;
            else
                std::fprintf(stderr, "cirrusvol login: that was not taken: %s\n",
                             escapeControls(problem).c_str());
        }
        if (!done) continue;
        if (!answer.error.empty()) {
            error = "the consent page answered \"" + answer.error + "\"";
            return "";
        }
        return answer.code;
    }
}

// Stores the code and signs in with it as a mount does, which stores the
// tokens. "" on success, else the reason (the code is then removed again).
std::string exchange(const Invocation& run, const std::string& redirectUri, const std::string& code,
                     const std::string& verifier) {
    HideInLog(code);
    std::string codePath = run.settings + "/" + kClientCodeFileName;
    std::string accessPath = run.settings + "/" + kAccessTokenFileName;
    std::string refreshPath = run.settings + "/" + kRefreshTokenFileName;
    cFileWriter writer;
    writer.open(codePath.c_str());
    // Tokens of an earlier sign-in are still in place here, so a failed write does not remove
    // them.
    if (!writer.isOpen() || writer.write(code.data(), code.size()) != code.size())
        return "cannot write " + codePath;
    writer.close();
    // A new code starts a new sign-in: tokens of an earlier one no longer apply.
    unlink(accessPath.c_str());
    unlink(refreshPath.c_str());

    InstallationConfig config = run.config;
    // The token request must name the same redirect URI as the consent address, and a port picked
    // at run time is not in the configuration.
    config.redirectUri = redirectUri;
    auto requesters = std::make_shared<StartupRequesters>(std::make_shared<AutoRequesters>());
    SetRequesterBackend(requesters);
    curl_global_init(CURL_GLOBAL_ALL);
    bool signedIn;
    {
        // The block ends the handler before curl's global cleanup, which must come after the last
        // use of curl.
        cGoogleDriveHandler handler(config);
        handler.init();
        // The verifier must be in place before auth, since the provider checks it against the
        // challenge sent with the consent address.
        handler.codeVerifier = verifier;
        handler.auth(false);
        signedIn = handler.authorised;
    }
    curl_global_cleanup();
    SetRequesterBackend(nullptr);
    if (signedIn) return "";
    // With the code file gone, SettingsProblem stops the next start and names the login command,
    // instead of a start trying a code that failed.
    for (const std::string& path : {codePath, accessPath, refreshPath}) unlink(path.c_str());
    SignInContext context{config.apiHost, config.accountsHost, false, run.loginCommand,
                          run.settings};
    std::string reason = SignInFailureReason(requesters->messages(), context);
    return reason.empty() ? "the sign-in failed" : reason;
}
} // namespace

std::string ConsentAddress(const InstallationConfig& config, const std::string& redirectUri,
                           const std::string& state, const std::string& challenge) {
    // Offline access with a forced consent asks for a refresh token even when the user agreed
    // before. The challenge is not encoded because an S256 challenge is base64url, which has no
    // characters that need it.
    return config.accountsHost +
           "/o/oauth2/auth?response_type=code&client_id=" + percentEncode(config.clientId.c_str()) +
           "&redirect_uri=" + percentEncode(redirectUri.c_str()) +
           "&scope=" + percentEncode(DriveScope(config).c_str()) +
           "&access_type=offline&prompt=consent&state=" + percentEncode(state.c_str()) +
           "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

int RunLogin(const Invocation& run) {
    SetLogThreshold(run.options.logLevel.value_or(LogLevel::Info));
    HideInLog(run.config.clientSecret);
    HideInLog(run.config.apiKey);
    Redirect redirect = chooseRedirect(run);
    LoopbackListener listener;
    if (redirect.loopback) {
        std::string error;
        if (!listener.listen(redirect.port, error)) return fail(error);
        if (redirect.uri.empty())
            redirect.uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    }
    Waiting w{redirect,
              redirect.loopback ? &listener : nullptr,
              RandomState(),
              run.options.timeoutSeconds,
              nullptr,
              [] { return std::chrono::steady_clock::now(); },
              {}};
    CodeProof proof = NewCodeProof();
    HideInLog(proof.verifier);
    std::string address = ConsentAddress(run.config, redirect.uri, w.state, proof.challenge);
    std::printf("Open this address in a browser and allow cirrusvol to use your drive:\n\n  %s\n\n",
                address.c_str());
    if (redirect.loopback)
        std::printf("Waiting for the browser to come back to %s (up to %d seconds).\n"
                    "No browser on this machine? Open the address on another one, then paste "
                    "here the address\nthat browser ends on (it starts with %s) and press "
                    "Enter.\n",
                    redirect.uri.c_str(), w.timeoutSeconds, redirect.uri.c_str());
    else
        std::printf("Paste the code the page shows and press Enter:\n");
    std::fflush(stdout);
    ConsentPageFile page;
    if (!run.options.noBrowser && haveDesktop()) {
        std::string pageError;
        if (page.write(run.settings, address, pageError))
            startBrowser(page.path());
        else
            std::fprintf(stderr, "cirrusvol login: %s; open the address yourself\n",
                         escapeControls(pageError, true).c_str());
    }

    std::string error;
    std::string code = awaitCode(w, error);
    if (code.empty()) return fail(error + ": run `" + run.loginCommand + "` again");
    std::string problem = exchange(run, redirect.uri, code, proof.verifier);
    if (w.browser)
        w.browser->answer(200, problem.empty() ? "Signed in to cirrusvol. This window may go.\n"
                                               : "cirrusvol could not sign in: " + problem + "\n");
    if (!problem.empty()) return fail(problem);
    std::printf("Signed in; the tokens are stored in %s.\nMount the drive with:\n\n  %s\n",
                run.settings.c_str(), run.mountCommand.c_str());
    return 0;
}
