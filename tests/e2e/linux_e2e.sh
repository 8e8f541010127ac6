#!/usr/bin/env bash
# End-to-end: the Linux details that real work relies on, on a real FUSE mount
# against the emulator: times to the millisecond (make, touch -d, cp -p,
# rsync -a, tar, for files and folders), the x bit kept (built programs, chmod,
# cp -p, rsync -a, tar, a remount), the trash as .Trash (restore, delete for
# good, empty, hide), links refused, documents read-only.
# Usage: linux_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" linux
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
base=$cv_base
# FIELD of the live object titled TITLE on the drive, one a line, once what the
# mount queued is there (the drive checks below mean what was written before).
drive() { # TITLE FIELD
    cv_sync 2>/dev/null
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
title, field = sys.argv[1], sys.argv[2]
for f in json.load(sys.stdin)["files"]:
    if f["title"] == title and not f["trashed"]: print(f[field])' "$@"
}
# Polls every second, so that df follows the drive within a few seconds.
cv_mount -o poll_interval=1 || exit 1

# --- times to the millisecond ---
# An edit made in the same second as the build is seen by make, three times out
# of three.
make_sees_edits() {
    mkdir -p "$mnt/build" && printf 'out: msg.h\n\tcp msg.h out\n' > "$mnt/build/Makefile" || return 1
    local i
    for i in 1 2 3; do
        echo "v$i" > "$mnt/build/msg.h" && make -s -C "$mnt/build" >/dev/null &&
            echo "w$i" > "$mnt/build/msg.h" && make -s -C "$mnt/build" >/dev/null &&
            [ "$(cat "$mnt/build/out")" = "w$i" ] || { echo "round $i: out holds $(cat "$mnt/build/out")"; return 1; }
    done
}
check "make rebuilds after an edit made in the same second as the build" make_sees_edits
# The upload queued at close keeps the time the program saw before it.
time_seen_is_kept() {
    local seen
    seen=$(TZ=UTC stat -c %y "$mnt/build/out" | cut -c1-23 | tr ' ' T)Z
    echo "seen $seen, the drive: $(drive out modifiedDate)"
    [ "$(drive out modifiedDate)" = "$seen" ] && [ "$(TZ=UTC stat -c %y "$mnt/build/out" | cut -c1-23 | tr ' ' T)Z" = "$seen" ]
}
check "the drive keeps the time make saw on the file it built (queued, then uploaded)" time_seen_is_kept
touch_millis() {
    touch -d '2019-05-06 07:08:09.981 UTC' "$mnt/build/msg.h" &&
        [ "$(stat -c %y "$mnt/build/msg.h")" = "2019-05-06 07:08:09.981000000 +0000" ] &&
        [ "$(drive msg.h modifiedDate)" = "2019-05-06T07:08:09.981Z" ] &&
        touch -d '2019-05-06 07:08:09.98 UTC' "$mnt/build" &&
        [ "$(TZ=UTC stat -c %y "$mnt/build")" = "2019-05-06 07:08:09.980000000 +0000" ] &&
        [ "$(drive build modifiedDate)" = "2019-05-06T07:08:09.980Z" ]
}
check "touch -d with milliseconds: stat shows them, the drive keeps them (file and folder)" touch_millis
# A tree whose files and folders have times with milliseconds (and more).
mkdir -p "$work/tree/sub/deeper"
for i in 1 2 3; do head -c $((i * 30000)) /dev/urandom > "$work/tree/f$i"; done
echo small > "$work/tree/sub/deeper/small.txt"
touch -d '2019-05-06 07:08:09.123456 UTC' "$work/tree/f1" "$work/tree/sub/deeper/small.txt"
touch -d '2001-02-03 04:05:06.789 UTC' "$work/tree/f2" "$work/tree/sub/deeper"
touch -d '2002-02-03 04:05:06.5 UTC' "$work/tree/sub" "$work/tree"
times_match() { # DIR1 DIR2: the same files and folders with the same times to the millisecond
    (cd "$1" && find . | sort | xargs stat -c '%n %F %.3Y') > "$work/times.1" &&
        (cd "$2" && find . | sort | xargs stat -c '%n %F %.3Y') > "$work/times.2" &&
        diff "$work/times.1" "$work/times.2"
}
check "cp -pr keeps the times of files and folders" bash -c "
    cp -pr '$work/tree' '$mnt/copied' && diff -r '$work/tree' '$mnt/copied'"
check "cp -pr: the times" times_match "$work/tree" "$mnt/copied"
check "rsync -a keeps the times" bash -c "
    rsync -a '$work/tree/' '$mnt/synced/' && diff -r '$work/tree' '$mnt/synced'"
check "rsync -a: the times" times_match "$work/tree" "$mnt/synced"
# (the pax format keeps times below a second)
check "tar -x keeps the times" bash -c "
    tar -C '$work' --format=posix -cf '$work/tree.tar' tree && mkdir '$mnt/untar' && tar -C '$mnt/untar' -xf '$work/tree.tar' &&
    diff -r '$work/tree' '$mnt/untar/tree'"
check "tar -x: the times" times_match "$work/tree" "$mnt/untar/tree"
copied_millis() {
    [ "$(drive f2 modifiedDate | sort -u)" = 2001-02-03T04:05:06.789Z ] &&
        [ "$(drive deeper modifiedDate | sort -u)" = 2001-02-03T04:05:06.789Z ]
}
check "the drive holds the milliseconds of the copied files and folders" copied_millis

# --- df follows the drive ---
drive_used() {
    curl -s "$base/_admin/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["quotaBytesUsed"])'
}
df_used() { df -B1 --output=used "$mnt" | tail -1 | tr -d ' '; }
df_after_write() {
    local before i
    before=$(df_used)
    head -c $((100 * 1048576)) /dev/zero > "$mnt/hundred.bin" || return 1
    for i in $(seq 100); do
        [ "$(df_used)" -ge $((before + 100 * 1048576)) ] && break
        sleep 0.1
    done
    echo "df: before $before, now $(df_used); the drive: $(drive_used)"
    [ "$(df_used)" = $(($(drive_used) / 1024 * 1024)) ] && [ "$(df_used)" -ge $((before + 100 * 1048576)) ] || return 1
    rm "$mnt/hundred.bin"
}
check "df shows a 100 MiB write within a few seconds, as the drive counts it" df_after_write

# --- progress in the log: a line per quarter of a transfer, not per chunk ---
log="$cv_settings/cirrusvol.log"
upload_progress() {
    grep "upload of 'hundred.bin'" "$log" > "$work/up.lines"
    cat "$work/up.lines"
    [ "$(wc -l < "$work/up.lines")" -le 4 ] && tail -1 "$work/up.lines" | grep -q ': 100% of 100.0 MiB$' &&
        ! grep -q 'HTTP PUT .*%' "$log"
}
check "a 100 MiB upload in chunks logs at most four progress lines, the last at 100%" upload_progress
download_progress() {
    head -c $((12 * 1048576)) /dev/urandom > "$work/twelve.bin" && cp "$work/twelve.bin" "$mnt/twelve.bin" && cv_sync &&
        echo more >> "$mnt/twelve.bin" && echo more >> "$work/twelve.bin" && cmp "$work/twelve.bin" "$mnt/twelve.bin" ||
        return 1
    # The download >> makes, then the one cmp's reads make (a line per quarter
    # reached by the bytes downloaded).
    grep "download of 'twelve.bin'" "$log" | sed 's/.*: //' > "$work/down.lines"
    cat "$work/down.lines"
    head -3 "$work/down.lines" | diff - <(printf '%s\n' '25% of 12.0 MiB' '50% of 12.0 MiB' '100% of 12.0 MiB') &&
        [ "$(wc -l < "$work/down.lines")" -le 7 ] && tail -1 "$work/down.lines" | grep -q '^100% of 12.0 MiB$'
}
check ">> on a 12 MiB file logs the download it makes first, by quarters, and so do reads" download_progress
# A file operation that waits on the network more than 2 s says so once, and
# says when the wait ended: the download >> makes first, and a read.
stall_downloads() { # MS TIMES
    cv_fault "{\"path\": \"/docs/securesc/*\", \"kind\": \"stall\", \"stallMs\": $1, \"times\": $2}"
}
waits_are_told() {
    head -c $((12 * 1048576)) /dev/urandom > "$work/slow.bin" && cp "$work/slow.bin" "$mnt/slow.bin" &&
        echo small > "$mnt/late.txt" && cv_sync || return 1
    local status=0
    # Each piece of the download answers 1.5 s late: >> waits about 4.5 s.
    stall_downloads 1500 0
    echo more >> "$mnt/slow.bin" || status=1
    cv_no_faults
    stall_downloads 3000 1
    [ "$(cat "$mnt/late.txt")" = small ] || status=1
    cv_no_faults
    grep -E "slow.bin|late.txt" "$log" | grep -E "wait(s|ed) " | sed 's/.*INFO  //' > "$work/wait.lines"
    cat "$work/wait.lines"
    [ $status = 0 ] && [ "$(wc -l < "$work/wait.lines")" = 4 ] &&
        grep -Eq "^a file operation waits for the download of 'slow.bin' \([0-9]+% of 12.0 MiB after 2 s\)$" "$work/wait.lines" &&
        grep -Eq "^a file operation waited [0-9.]+ s for the download of 'slow.bin' \(100% of 12.0 MiB\)$" "$work/wait.lines" &&
        grep -Eq "^a read has waited 2 s for the download of 'late.txt'$" "$work/wait.lines" &&
        grep -Eq "^a read waited [3-9].[0-9] s for the download of 'late.txt'$" "$work/wait.lines"
}
check "an operation that waits on the network over 2 s logs it once, and its end" waits_are_told

# --- links ---
links_refused() {
    echo target > "$mnt/target.txt" || return 1
    ! ln -s target.txt "$mnt/soft" 2>"$work/ln.err" && grep -q 'Operation not permitted' "$work/ln.err" &&
        ! ln "$mnt/target.txt" "$mnt/hard" 2>"$work/ln.err" && grep -q 'Operation not permitted' "$work/ln.err" &&
        [ ! -e "$mnt/soft" ] && [ ! -e "$mnt/hard" ] && [ -z "$(drive soft id)$(drive hard id)" ]
}
check "ln -s and ln are refused with EPERM" links_refused

# --- documents: read-only, every write refused with EACCES ---
# "Memo" is a document exported as text, shown as Memo.txt.
documents_read_only() {
    local revisions
    revisions=$(drive Memo revisions)
    [ "$(stat -c %A "$mnt/Memo.txt")" = -r--r--r-- ] && [ "$(stat -c %A "$mnt/Readme.txt")" = -rw-r--r-- ] &&
        grep -q 'short memo' "$mnt/Memo.txt" || return 1
    local write
    for write in "echo x >> '$mnt/Memo.txt'" "echo x > '$mnt/Memo.txt'" "truncate -s 0 '$mnt/Memo.txt'" \
        "dd if=/dev/zero of='$mnt/Memo.txt' bs=1 count=1 conv=notrunc status=none"; do
        ! bash -c "$write" 2>"$work/doc.err" && grep -q 'Permission denied' "$work/doc.err" ||
            { echo "$write: $(cat "$work/doc.err")"; return 1; }
    done
    [ "$(drive Memo revisions)" = "$revisions" ] && grep -q 'short memo' "$mnt/Memo.txt"
}
check "a document shows -r--r--r-- and every write is refused with EACCES" documents_read_only

# --- the owner's execute bit, kept on the drive as the private property cirrusvol.mode ---
# The values of the private cirrusvol.mode of the live objects titled TITLE, one a
# line ("-" for one without).
drive_mode() { # TITLE
    cv_sync 2>/dev/null
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1] and not f["trashed"]: print(f["properties"].get("cirrusvol.mode", "-"))' "$1"
}
printf 'int main(void) { return 42; }\n' > "$work/prog.c"
built_program_runs() {
    mkdir -p "$mnt/bin" && cc -o "$mnt/bin/prog" "$work/prog.c" || return 1
    "$mnt/bin/prog"
    [ $? = 42 ] && [ "$(stat -c %A "$mnt/bin/prog")" = -rwxr-xr-x ] && [ "$(drive_mode prog)" = 755 ]
}
check "a program built in the mount runs; the drive keeps its x bit" built_program_runs
chmod_x() {
    printf '#!/bin/sh\necho hello\n' > "$mnt/bin/hello.sh" || return 1
    ! "$mnt/bin/hello.sh" 2>/dev/null && [ "$(drive_mode hello.sh)" = - ] || return 1
    chmod +x "$mnt/bin/hello.sh" && [ "$("$mnt/bin/hello.sh")" = hello ] &&
        [ "$(stat -c %A "$mnt/bin/hello.sh")" = -rwxr-xr-x ] && [ "$(drive_mode hello.sh)" = 755 ] || return 1
    chmod u-x "$mnt/bin/hello.sh" && ! "$mnt/bin/hello.sh" 2>/dev/null &&
        [ "$(stat -c %A "$mnt/bin/hello.sh")" = -rw-r--r-- ] && [ "$(drive_mode hello.sh)" = 644 ] || return 1
    chmod 755 "$mnt/bin/hello.sh" && [ "$(drive_mode hello.sh)" = 755 ]
}
check "chmod +x and u-x change the x bit on the drive" chmod_x
other_bits() {
    local date
    date=$(drive Readme.txt modifiedDate)
    # Only the owner's x bit is kept: any other change is accepted and shows nothing.
    chmod 600 "$mnt/Readme.txt" && chmod g+x,o+w "$mnt/Readme.txt" && chmod 1644 "$mnt/Readme.txt" &&
        [ "$(stat -c %A "$mnt/Readme.txt")" = -rw-r--r-- ] && [ "$(drive_mode Readme.txt)" = - ] &&
        chmod 700 "$mnt/build" && [ "$(stat -c %A "$mnt/build")" = drwxr-xr-x ] &&
        chmod +x "$mnt/Memo.txt" && [ "$(stat -c %A "$mnt/Memo.txt")" = -r--r--r-- ] && [ "$(drive_mode Memo)" = - ] &&
        chmod 700 "$mnt/Readme.txt" && [ "$(stat -c %A "$mnt/Readme.txt")" = -rwxr-xr-x ] &&
        chmod 644 "$mnt/Readme.txt" && [ "$(drive Readme.txt modifiedDate)" = "$date" ]
}
check "other mode changes are accepted and change nothing; chmod keeps the date" other_bits
mkdir -p "$work/exe"
printf '#!/bin/sh\necho tool\n' > "$work/exe/tool" && chmod 755 "$work/exe/tool"
echo data > "$work/exe/data" && chmod 600 "$work/exe/data"
copies_keep_x() {
    cp -p -r "$work/exe" "$mnt/exe.cp" && rsync -a "$work/exe/" "$mnt/exe.rs/" &&
        tar -C "$work" -cf "$work/exe.tar" exe && mkdir "$mnt/exe.tar" && tar -C "$mnt/exe.tar" -xf "$work/exe.tar" ||
        return 1
    local dir
    for dir in exe.cp exe.rs exe.tar/exe; do
        [ "$(stat -c %A "$mnt/$dir/tool")" = -rwxr-xr-x ] && [ "$("$mnt/$dir/tool")" = tool ] &&
            [ "$(stat -c %A "$mnt/$dir/data")" = -rw-r--r-- ] || { echo "$dir: $(ls -l "$mnt/$dir")"; return 1; }
    done
    [ "$(drive_mode tool | sort | tr '\n' ' ')" = "755 755 755 " ] && [ "$(drive_mode data | sort -u)" != 755 ]
}
check "cp -p, rsync -a and tar -x keep the x bit" copies_keep_x

# --- the trash as .Trash: listed by name, restored by mv, deleted for good by rm ---
# FIELD of every object titled TITLE, trashed or not ("gone" when there is none).
drive_any() { # TITLE FIELD
    cv_sync 2>/dev/null
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
found = [str(f[sys.argv[2]]) for f in json.load(sys.stdin)["files"] if f["title"] == sys.argv[1]]
print(" ".join(found) if found else "gone")' "$@"
}
# A file made here and removed within write_back_delay of its close goes for
# good (a scratch file): the files the trash checks remove are older.
settled() { cv_sync && sleep 2.2; }
restore_from_trash() {
    echo "keep me" > "$mnt/build/notes.txt" && settled && rm "$mnt/build/notes.txt" && [ ! -e "$mnt/build/notes.txt" ] &&
        [ "$(drive_any notes.txt trashed)" = True ] || return 1
    # Hidden from ls, reachable by its name.
    ls -A "$mnt" | grep -qx .Trash && { echo ".Trash is listed"; return 1; }
    ls "$mnt/.Trash" | grep -qx notes.txt && [ "$(cat "$mnt/.Trash/notes.txt")" = "keep me" ] || return 1
    mv "$mnt/.Trash/notes.txt" "$mnt/notes-back.txt" && [ "$(cat "$mnt/notes-back.txt")" = "keep me" ] &&
        ! ls "$mnt/.Trash" | grep -qx notes.txt &&
        [ "$(drive_any notes-back.txt trashed)" = False ] && [ "$(drive_any notes-back.txt parent)" = "$(drive_root)" ]
}
drive_root() { curl -s "$base/_admin/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["rootId"])'; }
check "restore from .Trash: rm sends to the trash, .Trash lists it by name, mv brings it back" restore_from_trash
trash_tree_and_empty() {
    mkdir -p "$mnt/old/sub" && echo a > "$mnt/old/a.txt" && echo b > "$mnt/old/sub/b.txt" && settled && rm -r "$mnt/old" &&
        [ "$(cat "$mnt/.Trash/old/sub/b.txt")" = b ] || return 1
    ! touch "$mnt/.Trash/new.txt" 2>"$work/trash.err" && grep -q 'Permission denied' "$work/trash.err" || return 1
    echo c > "$mnt/c.txt" && settled && mv "$mnt/c.txt" "$mnt/.Trash/" && [ "$(drive_any c.txt trashed)" = True ] || return 1
    rm "$mnt/.Trash/c.txt" && [ "$(drive_any c.txt id)" = gone ] || { echo "rm in .Trash: $(drive_any c.txt id)"; return 1; }
    rm -r "$mnt/.Trash/"* && [ -z "$(ls -A "$mnt/.Trash")" ] || return 1
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
left = [f["title"] for f in json.load(sys.stdin)["files"] if f["trashed"]]
print("still trashed:", left); sys.exit(1 if left else 0)'
}
check "a trashed tree shows whole; nothing is made in .Trash; mv into it trashes; rm and rm -r .Trash/* delete for good" trash_tree_and_empty

check "unmount leaves no process behind" cv_unmount
check "mount again (the trash hidden)" cv_mount -o poll_interval=1,hide_trash
check "with -o hide_trash .Trash cannot be reached" bash -c "! ls '$mnt/.Trash' 2>/dev/null"
remount_keeps_x() {
    "$mnt/bin/prog"
    [ $? = 42 ] && [ "$(stat -c %A "$mnt/bin/prog")" = -rwxr-xr-x ] && [ "$("$mnt/exe.rs/tool")" = tool ] &&
        [ "$(stat -c %A "$mnt/Readme.txt")" = -rw-r--r-- ]
}
check "a built program runs and keeps its x bit after a remount" remount_keeps_x
check "unmount again" cv_unmount

# --- the manual page ---
man_page_renders() {
    local page="$cv_build/cirrusvol.1" text="$work/man.txt" heading option
    MANWIDTH=80 man --warnings -l "$page" >"$text" 2>"$work/man.err" && [ ! -s "$work/man.err" ] ||
        { cat "$work/man.err"; return 1; }
    for heading in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "MOUNT OPTIONS" "CONFIGURATION KEYS" \
        FILES "THE TRASH" SIGNALS "EXIT STATUS" EXAMPLES SECURITY "SEE ALSO"; do
        grep -qx "$heading" "$text" || { echo "no section $heading"; return 1; }
    done
    # Every option, mount option and configuration key of the help, as a tag.
    for topic in "" mount login; do
        "$cv_build/cirrusvol" help $topic | sed -n 's/^  \(-[^ ]*\|[a-z_]*=[A-Z|a-z]*\|[a-z_]*\)  .*/\1/p'
    done | sort -u | while read -r option; do
        awk -v o="       $option" 'index($0, o) == 1 { found = 1 } END { exit !found }' "$text" ||
            { echo "$option is not in the page"; exit 1; }
    done || return 1
    grep -q "fuse.cirrusvol  settings=" "$text" && grep -q "systemctl --user enable --now cirrusvol" "$text" &&
        grep -q "^cirrusvol $("$cv_build/cirrusvol" --version | head -1 | cut -d' ' -f2)" <(tail -1 "$text")
}
check "the man page renders with man -l: every section, option and key, the examples" man_page_renders
cv_report
