#include "cli/login.h"
#include "base/ascii.h"

#include "backend/url_encoding.h"
#include "platform/assigns.h"
#include "support/local_files.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

std::string ConsentAddress(const InstallationConfig& config) {
    return config.accountsHost +
           "/o/oauth2/auth?response_type=code&client_id=" + percentEncode(config.clientId.c_str()) +
           "&redirect_uri=" + percentEncode(config.redirectUri.c_str()) +
           "&scope=" + percentEncode(DriveScope(config).c_str()) + "&access_type=offline";
}

namespace {

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
            hexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// A complete HTTP reply that closes the connection, with text as its body.
std::string plainPage(const char* status, const std::string& text) {
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
           text;
}

// Waits for the browser's redirect to http://127.0.0.1:port/...?code=... and
// answers it; returns the code or "".
std::string catchRedirect(int port) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, 4) != 0) {
        close(server);
        return "";
    }
    std::string code;
    while (code.empty()) {
        int client = accept(server, nullptr, nullptr);
        if (client < 0) break;
        char buffer[8192];
        ssize_t n = recv(client, buffer, sizeof buffer - 1, 0);
        std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        size_t at = request.find("code=");
        size_t lineEnd = request.find("\r\n");
        if (at != std::string::npos && at < lineEnd) {
            size_t end = request.find_first_of("& ", at);
            code = percentDecode(request.substr(at + 5, end - at - 5));
        }
        std::string page = code.empty() ? plainPage("400 Bad Request", "No code in this call\n")
                                        : plainPage("200 OK", "Signed in to cirrusvol. This "
                                                              "window may go.\n\n");
        send(client, page.data(), page.size(), MSG_NOSIGNAL);
        close(client);
    }
    close(server);
    return code;
}
} // namespace

int RunLogin(const InstallationConfig& config, const std::string& settingsFolder) {
    std::printf("Open this address in a browser and allow cirrusvol to use your drive:\n\n  %s\n\n",
                ConsentAddress(config).c_str());
    std::fflush(stdout);
    std::string code;
    const std::string loopback = "http://127.0.0.1:";
    if (config.redirectUri.rfind(loopback, 0) == 0) {
        int port = std::atoi(config.redirectUri.c_str() + loopback.size());
        std::printf("Waiting for the browser to come back to %s ...\n", config.redirectUri.c_str());
        std::fflush(stdout);
        code = catchRedirect(port);
        if (code.empty()) {
            std::fprintf(stderr, "cirrusvol login: no code arrived at %s\n",
                         config.redirectUri.c_str());
            return 1;
        }
    } else {
        std::printf("Paste the code the page shows: ");
        std::fflush(stdout);
        if (!std::getline(std::cin, code) || code.empty()) {
            std::fprintf(stderr, "cirrusvol login: no code given\n");
            return 1;
        }
        while (!code.empty() && (code.back() == '\r' || code.back() == ' ')) code.pop_back();
    }
    cFileWriter writer;
    std::string path = settingsFolder + "/" + kClientCodeFileName;
    writer.open(path.c_str());
    if (!writer.isOpen() || writer.write(code.data(), code.size()) != code.size()) {
        std::fprintf(stderr, "cirrusvol login: cannot write %s\n", path.c_str());
        return 1;
    }
    writer.close();
    // A new code starts a new sign-in: tokens of an earlier one no longer apply.
    unlink((settingsFolder + "/" + kAccessTokenFileName).c_str());
    unlink((settingsFolder + "/" + kRefreshTokenFileName).c_str());
    std::printf("The code is stored in %s. Mount with: cirrusvol mount MOUNTPOINT\n", path.c_str());
    return 0;
}
