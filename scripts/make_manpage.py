#!/usr/bin/env python3
"""Writes cirrusvol's manual page from its help texts.

Usage: make_manpage.py PROGRAM OUTPUT

The page's sections are the program's help, then the help of each command. A
line that ends in ':' and starts in the first column begins a section; the
lines under it keep their layout.
"""
import subprocess
import sys


def help_text(program, *topic):
    return subprocess.run([program, "help", *topic], check=True, capture_output=True,
                          text=True).stdout


def roff(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def sections(text, first_title):
    """Yields (title, lines) pairs; the text before the first heading gets first_title."""
    title, lines = first_title, []
    for line in text.rstrip("\n").split("\n"):
        if line and not line[0].isspace() and line.endswith(":") and not line.startswith("Usage"):
            if lines:
                yield title, lines
            title, lines = line[:-1], []
        else:
            lines.append(line)
    if lines:
        yield title, lines


def main():
    program, output = sys.argv[1], sys.argv[2]
    version = subprocess.run([program, "version"], check=True, capture_output=True,
                             text=True).stdout.split("\n")[0]
    main_help = help_text(program)
    summary = main_help.split("\n")[0].split(": ", 1)[-1]
    out = [".TH CIRRUSVOL 1 \"\" \"%s\" \"User Commands\"" % roff(version),
           ".SH NAME", "cirrusvol \\- " + roff(summary)]
    parts = [("DESCRIPTION", main_help.split("\n", 2)[2]),
             ("MOUNT", help_text(program, "mount")),
             ("LOGIN", help_text(program, "login"))]
    for first_title, text in parts:
        for title, lines in sections(text, first_title):
            heading = title if title == first_title else (
                first_title + ": " + title if first_title != "DESCRIPTION" else title)
            name, paren, rest = heading.partition(" (")
            out.append(".SH " + roff(name.upper() + paren + rest))
            out.append(".nf")
            out.extend(roff(line) for line in lines)
            out.append(".fi")
    out += [".SH SEE ALSO", "fusermount3(1), mount.fuse3(8), fstab(5), systemd.service(5)"]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
