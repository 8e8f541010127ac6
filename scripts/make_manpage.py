#!/usr/bin/env python3
"""Writes the manual page cirrusvol(1).

Usage: make_manpage.py PROGRAM OUTPUT

The synopsis, the commands, the options, the mount options and the
configuration keys come from the program's help, which is built from the
program's own tables: each row of the help ("  LEFT  HELP [default: X]")
becomes a tagged paragraph. The sections that no table holds (the files, the
trash, the signals, the exit status, the examples, the security notes) are
prose written here.
"""
import re
import subprocess
import sys

ROW = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
DEFAULT = re.compile(r"^(.*?)(?: \[default: (.*)\])?$")


def run(program, *words):
    return subprocess.run([program, *words], check=True, capture_output=True,
                          text=True).stdout


def roff(text):
    """Text as roff shows it literally: backslashes and hyphens escaped, no line
    starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def sections(text):
    """{heading: [lines]} of a help text: a line that starts in the first
    column and ends in ':' begins a section ("Usage:" included)."""
    found, title = {}, ""
    for line in text.rstrip("\n").split("\n"):
        if line and not line[0].isspace() and line.endswith(":"):
            title = line[:-1]
            found[title] = []
        elif line.startswith("Usage: "):
            title = "Usage"
            found[title] = [line[len("Usage: "):]]
        elif line.strip() or title:
            found.setdefault(title, []).append(line)
    return found


def section(found, start):
    """The lines of the first section whose heading starts with start."""
    for title, lines in found.items():
        if title.startswith(start):
            return lines
    raise SystemExit("the help has no section starting with " + repr(start))


def rows(lines):
    """(left, help, default) of each table row among lines. A line indented
    deeper than a row's left side is the help of the row above it."""
    out = []
    for line in lines:
        match = ROW.match(line)
        if match:
            help_text, default = DEFAULT.match(match.group(2) or "").groups()
            out.append((match.group(1), help_text, default))
        elif line.startswith(" " * 8) and out and not out[-1][1]:
            out[-1] = (out[-1][0], line.strip(), out[-1][2])
    return out


def tagged(rows_, seen=None):
    """A tagged paragraph per row; rows whose left side is in seen are skipped."""
    out = []
    for left, help_text, default in rows_:
        if seen is not None:
            if left in seen:
                continue
            seen.add(left)
        # A long list of names may break after each comma.
        out += [".TP", ".B " + roff(re.sub(r", ?", ", ", left))]
        text = help_text
        if default:
            text += " (default: " + default + ")"
        out.append(roff(text))
    return out


def prose(*paragraphs):
    out = []
    for paragraph in paragraphs:
        out.append(".PP")
        out += [roff(line) for line in paragraph.strip("\n").split("\n")]
    return out


def example(*lines):
    return [".PP", ".RS", ".nf"] + [roff(line) for line in lines] + [".fi", ".RE"]


def page(program):
    main = sections(run(program, "help"))
    mount = sections(run(program, "help", "mount"))
    login = sections(run(program, "help", "login"))
    dos = sections(run(program, "help", "dos"))
    version = run(program, "version").split("\n")[0]
    summary = run(program, "help").split("\n")[0].split(": ", 1)[-1]

    out = ['.TH CIRRUSVOL 1 "" "%s" "User Commands"' % roff(version),
           ".nh", ".ad l", ".SH NAME", "cirrusvol \\- " + roff(summary), ".SH SYNOPSIS"]
    for left, _, _ in rows(section(main, "Usage")):
        out += [".PP", ".B " + roff(left)]
    out += [".SH DESCRIPTION"] + prose("""
cirrusvol mounts a Google Drive as a folder of this computer through FUSE:
ordinary programs read, write, copy, move and delete its files, and the
changes go to the drive. What is written goes to a spool file and is uploaded
when the file is closed, so close() reports a failed upload. Changes made
elsewhere show at the next poll of the drive's change feed.
""", """
Sign in once with cirrusvol login; then cirrusvol mount MOUNTPOINT mounts the
drive and returns once it is usable, and fusermount3 -u MOUNTPOINT unmounts it.
""")
    out += [".SH COMMANDS"] + tagged(rows(section(main, "Usage")))
    out += [".SH OPTIONS"] + prose("Options of every command:")
    seen = set()
    out += tagged(rows(section(main, "Options of every command")), seen)
    out += prose("Options of mount:") + tagged(rows(section(mount, "Options")), seen)
    out += prose("Options of login:") + tagged(rows(section(login, "Options")), seen)
    out += prose("Options of dos:") + tagged(rows(section(dos, "Options")), seen)
    out += [".SH DOS CONSOLE"] + prose("""
cirrusvol dos starts the handler against the drive without a mount and makes
the AmigaDOS calls read from standard input, one per line, printing one line
per call on standard output: FUNCTION -> RESULT IOERR [details]. A lock a call
made prints as L1, L2..., an open file as F1, F2...; later calls name them so,
and 0 is the zero lock. Read adds the bytes read, Examine and ExNext the name,
size, type and date. Names are in the volume's code page; a NAME or TEXT in
double quotes takes C escapes. The calls:
""") + example(*[line.strip() for line in dos["Calls"] if line.strip()])
    out += [".SH MOUNT OPTIONS"] + prose("""
Mount options go after -o, comma-separated, anywhere on the command line, and
in the fourth field of an /etc/fstab line. Every configuration key (below) is
a mount option as well: -o KEY=VALUE.
""")
    out += tagged(rows(section(mount, "Mount options")))
    out += [".SH CONFIGURATION KEYS"] + prose("""
The configuration file holds "key = value" lines (# begins a comment). A key's
environment variable, when set, overrides the file; -o key=VALUE on the command
line overrides both. A value a key cannot take ends the command with status 2
when it comes from the command line, with status 1 from the file.
""")
    out += tagged(rows(section(mount, "Configuration keys")))
    out += [".SH FILES"] + tagged(rows(section(main, "Files in the settings folder")))
    out += [".TP", ".B " + roff("$XDG_CACHE_HOME/cirrusvol"),
            roff("The spool files of files being written (cache_dir); a failed "
                 "upload leaves its bytes here, and the log names the file."),
            ".TP", ".B " + roff("PREFIX/lib/systemd/user/cirrusvol.service"),
            roff("The systemd user unit: mounts ~/GoogleDrive while the user's session runs.")]
    out += [".SH THE TRASH"] + prose("""
rm and rmdir move the object to the drive's trash, not away for ever; mv onto an
existing file moves that file to the trash first. Objects in the trash count
against the quota until the trash is emptied.
""", """
The trash is the folder .Trash in the root of the mount: ls does not list it,
but it is reachable by its name (unless the hide_trash mount option is given).
It holds the objects in the drive's trash by their names, each trashed folder
with what it held; they are read as any file. mv .Trash/NAME PLACE restores an
object to PLACE; rm .Trash/NAME deletes it for good; rm -r .Trash/* empties the
trash; mv NAME .Trash/ is the same as rm NAME. Nothing can be made or written
inside .Trash.
""")
    out += [".SH FILE MODES"] + prose("""
The drive keeps one bit of a file's mode: the owner's execute bit, as the
file's private property cirrusvol.mode, so that every mount of the drive shows
it. chmod +x, chmod u-x, cp -p, rsync -a, tar -x and a file created executable
(a linker's output) set or clear it; a file shows -rwxr-xr-x with it and
-rw-r--r-- without, less the umask= option. Every other change of mode, every
change of a folder's or a document's mode, and chown are accepted and change
nothing. Documents show -r--r--r--: writes to them fail with EACCES.
""")
    out += [".SH SIGNALS", ".TP", ".B SIGUSR1",
            roff("Read the drive's change feed now, and the quota with it when the "
                 "drive changed."),
            ".TP", ".B SIGTERM, SIGINT, SIGHUP",
            roff("Unmount and end, as fusermount3 -u does: files being written are "
                 "uploaded first.")]
    out += [".SH EXIT STATUS", ".TP", ".B 0", "Done.", ".TP", ".B 1",
            roff("Failed: the reason is printed (no sign-in, a refused code, a server "
                 "that cannot be reached, a mount point that cannot be used, a bad "
                 "configuration file)."),
            ".TP", ".B 2",
            roff("A wrong command line: an unknown command or option, a missing "
                 "argument, or a value an option or -o KEY=VALUE cannot take.")]
    out += [".SH EXAMPLES"] + prose("First use:") + example(
        "cirrusvol login",
        "mkdir -p ~/GoogleDrive && cirrusvol mount ~/GoogleDrive",
        "fusermount3 -u ~/GoogleDrive")
    out += prose("A line of /etc/fstab (root mounts it at start-up through mount.fuse3; "
                 "sign in for it once with sudo cirrusvol login --settings /etc/cirrusvol):")
    out += example("cirrusvol  /srv/drive  fuse.cirrusvol  "
                   "settings=/etc/cirrusvol,allow_other,uid=alice,gid=alice,_netdev  0  0")
    out += prose("The systemd user service:") + example(
        "systemctl --user daemon-reload",
        "systemctl --user enable --now cirrusvol",
        "journalctl --user -u cirrusvol")
    out += prose("Look at changes made elsewhere now:") + example(
        "kill -USR1 $(pgrep -f 'cirrusvol mount')")
    out += [".SH SECURITY"] + prose("""
The sign-in files (google_drive_client_code, google_drive_access_token,
google_drive_refresh_token) give access to the whole drive: they are written
readable by their owner only; keep the settings folder private. The log never
shows a token, the client secret, the API key or a sign-in code.
""", """
Connections are verified against the system's certificate authorities; ca_file
adds one more authority and never turns verification off. login listens for
the browser's answer on 127.0.0.1 only and checks the random state it sent.
""", """
With allow_other every user of the computer may read and write the drive
through the mount, within the modes shown (uid, gid, umask). The emulator's
/_admin paths are for tests on the loopback interface only.
""")
    out += [".SH SEE ALSO",
            "fusermount3(1), mount.fuse3(8), fstab(5), systemd.service(5)"]
    return out


def main():
    program, output = sys.argv[1], sys.argv[2]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(page(program)) + "\n")


if __name__ == "__main__":
    main()
