#!/usr/bin/env bash
# End-to-end writing: programs that write as people use them (redirection, dd,
# sed -i, vim, python file modes, truncate, mv, rsync, cp -p, tar) on a real FUSE
# mount against the emulator, with chunk faults and failed uploads.
# Usage: write_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" write
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
check() { cv_check "$@"; }
spool="$XDG_CACHE_HOME/cirrusvol"

cv_start_emulator --seed demo || exit 1
base=$cv_base
# A failure that lasts is reported after a few seconds of retries, not 2 minutes.
echo "retry_seconds = 5" >> "$settings/cirrusvol.conf"
check "a chunk size that is no multiple of 256K is refused at the start" bash -c "
    ! '$cv_build/cirrusvol' mount '$mnt' --settings '$settings' -o upload_chunk_size=100K 2>'$work/err' &&
    grep -q 'upload_chunk_size is not a multiple of 256K: 100K' '$work/err'"
# The drive as the emulator holds it: FIELD of the live (or, with "trashed", the
# trashed) files titled TITLE, one a line.
drive() { # TITLE FIELD [trashed]
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
title, field, trashed = sys.argv[1], sys.argv[2], len(sys.argv) > 3
for f in json.load(sys.stdin)["files"]:
    if f["title"] == title and f["trashed"] == trashed: print(f[field])' "$@"
}
# The number of requests METHOD PATH-PREFIX since the log was cleared.
requests_to() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == sys.argv[1] and r["path"].startswith(sys.argv[2])))' "$@"
}
same_as_local() { # NAME: the mount's file and the local one are the same bytes
    cmp "$work/$1" "$mnt/$1"
}

# A file the drive reports beyond 32 bits (its content stays small).
huge_id=$(drive big.bin id)
curl -s -X PATCH -d '{"fileSize": "5000000000"}' "$base/_admin/files/$huge_id" >/dev/null
# Chunks of 8 MiB, so that a 40 MiB upload goes in five.
# Closes wait for their uploads here (write_back=0), so that each check sees what
# close() reports; tests/e2e/writeback_e2e.sh covers the queue.
cv_mount -o upload_chunk_size=8M,write_back=0 || exit 1
check "a file of 5 GB shows its true size in stat and ls -l" bash -c "
    [ \$(stat -c %s '$mnt/big.bin') = 5000000000 ] && ls -l '$mnt' | grep -q ' 5000000000 .* big.bin\$'"

# --- redirection, appending, descriptors kept across closes ---
redirect_then_append() {
    echo hello > "$mnt/echo.txt" && id=$(drive echo.txt id) && revisions=$(drive echo.txt revisions) &&
        echo world >> "$mnt/echo.txt" && [ "$(cat "$mnt/echo.txt")" = $'hello\nworld' ] &&
        [ "$(drive echo.txt id)" = "$id" ] && [ "$(drive echo.txt revisions)" = $((revisions + 1)) ]
}
check "echo > f, then >> appends to the same file (one id, a new revision)" redirect_then_append
check "exec > f: every command's output lands, after closes of copies of the descriptor" bash -c "
    bash -c 'exec > \"$mnt/exec.txt\"; echo one; /bin/echo two; ls / >/dev/null; echo three' &&
    [ \"\$(cat '$mnt/exec.txt')\" = \$'one\ntwo\nthree' ]"
check "a file being written reads back before it is closed" bash -c "
    exec 3> '$mnt/open.txt'; echo partial >&3; [ \"\$(cat '$mnt/open.txt')\" = partial ]; rc=\$?
    exec 3>&-; [ \$rc = 0 ] && [ \"\$(cat '$mnt/open.txt')\" = partial ]"
nothing_twice() {
    cv_forget_requests
    python3 -c '
import os, sys
f = open(sys.argv[1], "w"); f.write("once"); f.flush()
for _ in range(3): os.close(os.dup(f.fileno()))  # three closes, one change
f.close()' "$mnt/once.txt" && [ "$(requests_to POST /upload/)" = 1 ] && [ "$(requests_to PUT /upload/)" = 0 ] &&
        [ "$(cat "$mnt/once.txt")" = once ]
}
check "closes without a change upload nothing again" nothing_twice

# --- editing in place ---
head -c 10000 /dev/urandom > "$work/dd.bin"; cp "$work/dd.bin" "$mnt/dd.bin"
dd_in_place() {
    for at in 5000 9998 20000; do
        printf XYZ | dd of="$work/dd.bin" bs=1 seek=$at conv=notrunc status=none &&
            printf XYZ | dd of="$mnt/dd.bin" bs=1 seek=$at conv=notrunc status=none || return 1
    done
    same_as_local dd.bin && [ "$(stat -c %s "$mnt/dd.bin")" = 20003 ]
}
check "dd conv=notrunc seek= inside, across and past the end" dd_in_place
printf 'alpha\nbeta\ngamma\n' > "$mnt/sed.txt"
check "sed -i edits in place and leaves no temporary file" bash -c "
    sed -i 's/beta/BETA/' '$mnt/sed.txt' &&
    [ \"\$(cat '$mnt/sed.txt')\" = \$'alpha\nBETA\ngamma' ] && [ -z \"\$(ls '$mnt' | grep '^sed[^.]')\" ]"
printf 'one old line\n' > "$mnt/vim.txt"
check "vim edits and writes a file" bash -c "
    HOME='$work' vim -Es -u NONE -c 's/old/new/' -c 'wq' '$mnt/vim.txt' &&
    [ \"\$(cat '$mnt/vim.txt')\" = 'one new line' ]"
python_rplus() {
    head -c 300000 /dev/urandom > "$work/rplus.bin" && cp "$work/rplus.bin" "$mnt/rplus.bin" &&
        for f in "$work/rplus.bin" "$mnt/rplus.bin"; do
            python3 -c '
import sys
with open(sys.argv[1], "r+b") as f:
    for at, data in ((0, b"start"), (150000, b"middle"), (299998, b"end!"), (400000, b"far")):
        f.seek(at); f.write(data)
    f.seek(149990); assert f.read(20)[10:16] == b"middle"
with open(sys.argv[1], "ab") as f: f.write(b"appended")' "$f" || return 1
        done
    same_as_local rplus.bin
}
check "python r+ writes at several offsets (and past the end), then 'a' appends" python_rplus
truncations() {
    printf 'some text to cut\n' | tee "$work/cut.txt" > "$mnt/cut.txt" &&
        for size in 5000 10 0 7; do
            truncate -s $size "$work/cut.txt" && truncate -s $size "$mnt/cut.txt" &&
                same_as_local cut.txt && [ "$(drive cut.txt size)" = $size ] || return 1
        done
}
check "truncate -s up and down" truncations
# mv-a.txt was written here: mv-b.txt takes its content under its own id, and
# mv-a.txt (sent at its close) goes to the trash.
replace_by_rename() {
    echo new > "$mnt/mv-a.txt" && echo old > "$mnt/mv-b.txt" && local id && id=$(drive mv-b.txt id) &&
        mv -f "$mnt/mv-a.txt" "$mnt/mv-b.txt" &&
        [ "$(cat "$mnt/mv-b.txt")" = new ] && [ ! -e "$mnt/mv-a.txt" ] &&
        [ "$(drive mv-b.txt id)" = "$id" ] && [ "$(drive mv-b.txt md5)" = "$(echo new | md5sum | cut -d' ' -f1)" ] &&
        [ "$(drive mv-a.txt size trashed)" = 4 ] && [ -z "$(drive mv-b.txt size trashed)" ] &&
        mkdir -p "$mnt/dir-a/x" "$mnt/dir-b" && mv -T "$mnt/dir-a" "$mnt/dir-b" && [ -d "$mnt/dir-b/x" ] &&
        ! mv -T "$mnt/dir-b" "$mnt/echo.txt" 2>/dev/null
}
check "mv -f of a file written here onto an existing file gives it the new content under its id" replace_by_rename
check "chmod and chown are accepted and change nothing" bash -c "
    chmod 600 '$mnt/echo.txt' && chown \$(id -u):\$(id -g) '$mnt/echo.txt' && [ \"\$(cat '$mnt/echo.txt')\" = \$'hello\nworld' ]"

# --- times ---
mkdir -p "$work/tree/sub"
for i in 1 2 3; do head -c $((i * 40000)) /dev/urandom > "$work/tree/f$i"; done
echo small > "$work/tree/sub/small.txt"
touch -d '2019-05-06 07:08:09.5' "$work/tree/f1" "$work/tree/sub/small.txt"
touch -d '2001-02-03 04:05:06' "$work/tree/f2" "$work/tree/sub"
times_match() { # DIR1 DIR2: the same files with the same modification seconds
    (cd "$1" && find . -type f | sort | xargs stat -c '%n %s %Y') > "$work/times.1" &&
        (cd "$2" && find . -type f | sort | xargs stat -c '%n %s %Y') > "$work/times.2" &&
        diff "$work/times.1" "$work/times.2"
}
check "touch -d sets the date on the drive" bash -c "
    touch -d '2010-01-01 00:00:00 UTC' '$mnt/echo.txt' && [ \$(stat -c %Y '$mnt/echo.txt') = 1262304000 ] &&
    [ \"\$(curl -s '$base/_admin/state' | grep -c '2010-01-01T00:00:00')\" -ge 1 ]"
check "cp -p keeps the time" bash -c "
    cp -p '$work/tree/f1' '$mnt/cp-p.bin' && [ \$(stat -c %Y '$mnt/cp-p.bin') = \$(stat -c %Y '$work/tree/f1') ]"
check "tar -x keeps the times" bash -c "
    tar -C '$work' -cf '$work/tree.tar' tree && mkdir '$mnt/untar' && tar -C '$mnt/untar' -xf '$work/tree.tar' &&
    diff -r '$work/tree' '$mnt/untar/tree' && [ \$(stat -c %Y '$mnt/untar/tree/sub') = \$(stat -c %Y '$work/tree/sub') ]"
check "tar -x: the files' times" times_match "$work/tree" "$mnt/untar/tree"
rsync_twice() {
    rsync -a "$work/tree/" "$mnt/synced/" && diff -r "$work/tree" "$mnt/synced" &&
        times_match "$work/tree" "$mnt/synced" &&
        rsync -a -i --stats "$work/tree/" "$mnt/synced/" > "$work/rsync.out" &&
        grep -q 'Number of regular files transferred: 0' "$work/rsync.out" &&
        ! grep -q '^[<>]f' "$work/rsync.out"
}
check "rsync -a twice: the second run transfers no file" rsync_twice

# --- big files, chunk faults, failures ---
head -c $((40 * 1048576)) /dev/urandom > "$work/forty.bin"
chunk_fault() {
    cv_fault '{"path": "/upload/*?*upload_id=*", "method": "PUT", "nth": 3, "status": 503}'
    cv_forget_requests
    cp "$work/forty.bin" "$mnt/forty.bin" && cmp "$work/forty.bin" "$mnt/forty.bin" &&
        [ "$(drive forty.bin size | wc -l)" = 1 ] && [ "$(drive forty.bin md5)" = "$(md5sum < "$work/forty.bin" | cut -d' ' -f1)" ] &&
        [ "$(requests_to POST /upload/drive/v2/files)" = 1 ] && [ "$(requests_to PUT /upload/drive/v2/files)" -ge 6 ]
}
check "a chunk fault during a 40 MiB upload: the file arrives whole, once" chunk_fault
cv_no_faults
# The first download of it is cut after 6 MB and every later one refused: cat
# fails with EIO where the bytes stop coming, and what it wrote before is the
# file's (read ahead of the reader, the failure waits for the read of its bytes).
# A copy never read here, so that neither the content cache nor the kernel's
# pages hold it.
read_cut() {
    cp "$work/forty.bin" "$mnt/never-read.bin" && sync && echo 1 >/proc/sys/vm/drop_caches || return 1
    cv_fault '[{"path": "/docs/securesc/*", "kind": "truncate", "cutAfter": 6000000},
            {"path": "/docs/securesc/*", "nth": 2, "times": 0, "status": 500}]'
    ! cat "$mnt/never-read.bin" > "$work/cut.bin" 2>"$work/cat.err" &&
        grep -q 'Input/output error' "$work/cat.err" || return 1
    local got
    got=$(stat -c %s "$work/cut.bin")
    [ "$got" -ge 4194304 ] && [ "$got" -le 6000000 ] && cmp -n "$got" "$work/forty.bin" "$work/cut.bin"
}
check "a read the network cuts off fails with EIO after the bytes that came, all of them right" read_cut
cv_no_faults
check "and the file then reads whole" cmp "$work/forty.bin" "$mnt/never-read.bin"
final_failure() {
    cv_fault '{"path": "/upload/*", "times": 0, "status": 500}'
    ! cp "$work/dd.bin" "$mnt/fails.bin" 2>"$work/cp.err" && grep -q 'Input/output error' "$work/cp.err" || return 1
    for _ in $(seq 100); do grep -q "fails.bin.*kept in" "$settings/cirrusvol.log" 2>/dev/null && break; sleep 0.05; done
    kept=$(grep -o "kept in .*fails.bin.*" "$settings/cirrusvol.log" | tail -1 | cut -c9-)
    [ -z "$(drive fails.bin id)" ] && [ -n "$kept" ] && cmp "$work/dd.bin" "$kept" && [ "${kept%/*}" = "$spool" ]
}
check "a final upload failure: EIO to the writer, no file on the drive, the bytes kept" final_failure
keeps_old_content() {
    before=$(md5sum < "$mnt/sed.txt") && ! cp "$work/dd.bin" "$mnt/sed.txt" 2>/dev/null &&
        [ "$(md5sum < "$mnt/sed.txt")" = "$before" ]
}
check "a failed replacement keeps the old content" keeps_old_content
cv_no_faults
set_quota_room() { # BYTES free on the drive from now on
    local used
    used=$(curl -s "$base/_admin/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["quotaBytesUsed"])')
    curl -s -X PUT -d "{\"quotaBytesTotal\": $((used + $1))}" "$base/_admin/quota" >/dev/null
}
quota_full() {
    set_quota_room 1000
    ! cp "$work/dd.bin" "$mnt/full.bin" 2>"$work/cp.err"; rc=$?
    curl -s -X PUT -d '{"quotaBytesTotal": 16106127360}' "$base/_admin/quota" >/dev/null
    [ $rc = 0 ] && grep -q 'No space left on device' "$work/cp.err"
}
check "a full quota is ENOSPC" quota_full
df_full() { [ "$(df --output=avail -B1 "$mnt" | tail -1)" -lt 1048576 ]; }
# A refused replacement changes nothing on the drive, yet has the quota read
# again at the next poll: df agrees with the error.
df_agrees() {
    # Changes before (the withdrawn full.bin) are taken first: they alone
    # would have the quota read again.
    cv_feed_caught_up || return 1
    df_full && return 1
    set_quota_room 1000
    ! cp "$work/dd.bin" "$mnt/sed.txt" 2>"$work/cp.err"; rc=$?
    # shellcheck disable=SC2086 # one word per pid
    kill -USR1 $cv_mount_pids
    cv_within 100 df_full; shown=$?
    curl -s -X PUT -d '{"quotaBytesTotal": 16106127360}' "$base/_admin/quota" >/dev/null
    [ $rc = 0 ] && grep -q 'No space left on device' "$work/cp.err" && [ $shown = 0 ]
}
check "after a change refused as full, df shows the drive full" df_agrees
check "unmount leaves no process behind" cv_unmount
cv_report
