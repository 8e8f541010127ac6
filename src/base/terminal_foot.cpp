#include "base/terminal_foot.h"

#include "base/transfer_all.h"

#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
struct Foot {
    std::mutex lock; // guards everything below and each write
    int fd = -1;     // -1: no foot
    std::vector<std::string> lines;
    size_t drawnRows = 0;
};

Foot& foot() {
    static Foot f;
    return f;
}

size_t widthOf(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
}

// The first width characters of line (a UTF-8 text: continuation bytes are
// not counted).
std::string cut(const std::string& line, size_t width) {
    size_t chars = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars++ == width) return line.substr(0, i);
    }
    return line;
}
} // namespace

std::string TerminalFootRedraw(size_t rows, const std::vector<std::string>& lines, size_t width) {
    std::string out;
    // The cursor stands at the start of the row below the foot: up to its
    // first row, and clear from there to the end of the screen.
    if (rows > 0) out += "\r\x1b[" + std::to_string(rows) + "A\x1b[J";
    // The last column stays free: a full row would wrap on some terminals.
    for (const std::string& line : lines) out += cut(line, width > 1 ? width - 1 : 1) + "\n";
    return out;
}

void TerminalFootStart(int fd) {
    Foot& f = foot();
    std::lock_guard<std::mutex> guard(f.lock);
    f.fd = fd;
    f.lines.clear();
    f.drawnRows = 0;
}

void TerminalFootShow(const std::vector<std::string>& lines) {
    Foot& f = foot();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.fd < 0) return;
    if (lines == f.lines && f.drawnRows == lines.size()) return;
    f.lines = lines;
    WriteAll(f.fd, TerminalFootRedraw(f.drawnRows, f.lines, widthOf(f.fd)));
    f.drawnRows = f.lines.size();
}

void TerminalFootWrite(int fd, const std::string& text) {
    Foot& f = foot();
    std::lock_guard<std::mutex> guard(f.lock);
    if (fd != f.fd || (f.drawnRows == 0 && f.lines.empty())) {
        WriteAll(fd, text);
        return;
    }
    std::string out = TerminalFootRedraw(f.drawnRows, {}, widthOf(fd));
    out += text;
    out += TerminalFootRedraw(0, f.lines, widthOf(fd));
    WriteAll(fd, out);
    f.drawnRows = f.lines.size();
}

void TerminalFootStop() {
    Foot& f = foot();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.fd >= 0 && f.drawnRows > 0) WriteAll(f.fd, TerminalFootRedraw(f.drawnRows, {}, 80));
    f.fd = -1;
    f.lines.clear();
    f.drawnRows = 0;
}
