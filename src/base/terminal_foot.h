#pragma once
// Lines kept at the foot of a terminal and redrawn in place (the running
// transfers of a foreground mount run with -v), with every other line written
// to that terminal above them. Any thread; one lock orders the writes. While no
// foot is started, writes go straight to their descriptor.
#include <string>
#include <vector>

// From now on the foot stands on fd, a terminal (until TerminalFootStop).
void TerminalFootStart(int fd);
// Replaces the foot's lines and redraws them; each is cut to the terminal's
// width, so that each takes one row.
void TerminalFootShow(const std::vector<std::string>& lines);
// Writes text (whole lines) to fd; on the foot's terminal above the foot.
void TerminalFootWrite(int fd, const std::string& text);
// Erases the foot; later writes go straight to their descriptor.
void TerminalFootStop();

// What goes to the terminal to erase the rows drawn before (rows of them, the
// cursor below the last) and draw lines, each cut to width columns (counted as
// characters of UTF-8), one row each. Exposed for tests.
std::string TerminalFootRedraw(size_t rows, const std::vector<std::string>& lines, size_t width);
