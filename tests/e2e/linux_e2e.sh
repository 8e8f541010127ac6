#!/usr/bin/env bash
# End-to-end: the Linux details that real work relies on, on a real FUSE mount
# against the emulator: times to the millisecond (make, touch -d, cp -p,
# rsync -a, tar, for files and folders), links refused, documents read-only.
# Usage: linux_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" linux
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
base=$cv_base
# FIELD of the live object titled TITLE on the drive, one a line.
drive() { # TITLE FIELD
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

check "unmount leaves no process behind" cv_unmount
cv_report
