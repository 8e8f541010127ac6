#include "cli/consent_page.h"

#include "base/transfer_all.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
std::string escapeHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
} // namespace

std::string ConsentPageText(const std::string& address) {
    std::string shown = escapeHtml(address);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta http-equiv=\"refresh\" content=\"0; url=" +
           shown +
           "\">\n<title>cirrusvol sign-in</title></head>\n"
           "<body><p><a href=\"" +
           shown + "\">Continue to the sign-in page</a></p></body></html>\n";
}

ConsentPageFile::~ConsentPageFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

bool ConsentPageFile::write(const std::string& parent, const std::string& address,
                            std::string& error) {
    std::string pattern = parent + "/.login-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(name.data()) == nullptr) {
        error =
            "cannot make a folder for the sign-in page in " + parent + ": " + std::strerror(errno);
        return false;
    }
    folder_ = name.data();
    std::string path = folder_ + "/consent.html";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write the sign-in page " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, ConsentPageText(address));
    int saved = errno;
    ::close(fd);
    if (!written) {
        error = "cannot write the sign-in page " + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}
