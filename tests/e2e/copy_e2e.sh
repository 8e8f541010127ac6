#!/usr/bin/env bash
# End-to-end: copies within the mount are made on the drive's side. `cp` of a
# stored file is one files.copy request, with no download and no upload; `cp -r`
# of a folder copies each of its files so; `cp` onto an existing file writes
# it in place (it keeps its id, its sharing and its revisions); a copy the drive refuses (a fault on
# the copy path) is made by reading and writing, and the bytes are right
# either way. Every check looks at what the drive holds (the emulator's state
# and request log), with write-back off and on.
# Usage: copy_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" copy
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed empty || exit 1
base=$cv_base
# The requests since the log was cleared, as "METHOD PATH" lines, without the
# change feed and the batches of generated ids.
requests() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if not r["path"].startswith("/drive/v2/changes") and not r["path"].endswith("/generateIds"):
        print(r["method"], r["path"] + ("?alt=media" if "alt=media" in r["query"] else ""))'
}
# TITLE: "MD5 trashed" of each entry so titled, one a line.
drive_md5() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1]:
        print(f["md5"], f["trashed"])' "$1"
}
# TITLE: "ID trashed" of each entry so titled, one a line.
drive_ids() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1]:
        print(f["id"], f["trashed"])' "$1"
}
md5_of() { md5sum "$1" | cut -d' ' -f1; }
# Nothing since the log was cleared carried content to or from the drive.
no_content_moved() {
    ! requests | grep -E '^(PUT|POST) /upload/|alt=media|^GET /docs/'
}

head -c $((3 << 20)) /dev/urandom >"$work/big.bin"
mkdir -p "$work/tree/sub"
for i in 1 2 3 4; do head -c $((i * 1000 + 7)) /dev/urandom >"$work/tree/f$i.bin"; done
echo "deep" >"$work/tree/sub/deep.txt"

# The sources of both runs are stored first, through a mount without
# write-back, so that each run starts from files the drive holds.
cv_mount -o poll_interval=0,write_back=0 || exit 1
for wb in 0 1; do
    mkdir "$mnt/wb$wb"
    cp "$work/big.bin" "$mnt/wb$wb/big.bin"
    cp -r "$work/tree" "$mnt/wb$wb/tree"
done
check "the sources are stored" cv_unmount

for wb in 0 1; do
    cv_mount -o poll_interval=0,write_back=$wb,write_back_delay=0 || exit 1
    d="$mnt/wb$wb"
    # The folders are listed before the requests are counted.
    ls -lR "$d" >/dev/null

    # --- one file: one request, no bytes through the machine ---
    cv_forget_requests
    cp "$d/big.bin" "$d/copy.bin"
    check "wb=$wb: cp within the mount made one request, a files.copy" bash -c "
        $(declare -f requests); base=$base
        r=\$(requests); echo \"\$r\"; [ \"\$(echo \"\$r\" | grep -c .)\" = 1 ] &&
        echo \"\$r\" | grep -q '^POST /drive/v2/files/[^/]*/copy$'"
    check "wb=$wb: and nothing was downloaded or uploaded" bash -c "
        $(declare -f requests no_content_moved); base=$base; no_content_moved"
    check "wb=$wb: the drive holds the copy's bytes" bash -c "
        $(declare -f drive_md5); base=$base
        [ \"\$(drive_md5 copy.bin | grep -c '^$(md5_of "$work/big.bin") False$')\" -ge 1 ]"
    check "wb=$wb: the copy reads back right through the mount" cmp "$work/big.bin" "$d/copy.bin"

    # --- cp -r of a folder: its files copied on the drive's side ---
    cv_forget_requests
    cp -r "$d/tree" "$d/tree2"
    check "wb=$wb: cp -r copied each of the five files with files.copy" bash -c "
        $(declare -f requests); base=$base; r=\$(requests); echo \"\$r\"
        [ \"\$(echo \"\$r\" | grep -c '^POST /drive/v2/files/[^/]*/copy$')\" = 5 ]"
    check "wb=$wb: and moved no bytes" bash -c "
        $(declare -f requests no_content_moved); base=$base; no_content_moved"
    check "wb=$wb: the copied tree reads back right" diff -r "$work/tree" "$d/tree2"
    check "wb=$wb: the drive holds each copied file's bytes" bash -c "
        $(declare -f drive_md5); base=$base
        for i in 1 2 3 4; do
            [ \"\$(drive_md5 f\$i.bin | grep -c \"^\$(md5sum '$work/tree/f'\$i.bin | cut -d' ' -f1) False\$\")\" -ge 2 ] || exit 1
        done"

    # --- onto an existing file: written in place, so it keeps its id ---
    echo "former $wb" >"$d/target.txt"
    sync "$d/target.txt" # its upload is done before the requests are counted
    id_before=$(drive_ids target.txt)
    cv_forget_requests
    cp "$d/big.bin" "$d/target.txt"
    sync "$d/target.txt"
    check "wb=$wb: cp onto an existing file keeps its id, with no copy on the drive's side" bash -c "
        $(declare -f requests drive_ids); base=$base
        [ -n '$id_before' ] && [ \"\$(drive_ids target.txt)\" = '$id_before' ] &&
        ! requests | grep -q '/copy$'"
    check "wb=$wb: the file holds the copied bytes and nothing of it is in the trash" bash -c "
        $(declare -f drive_md5); base=$base
        drive_md5 target.txt | grep -q '^$(md5_of "$work/big.bin") False$' &&
        ! drive_md5 target.txt | grep -q ' True$'"

    # --- a copy the drive refuses: read and written instead ---
    cv_fault '{"path": "/drive/v2/files/*/copy", "status": 403,
        "reason": "cannotCopyFile", "times": 0}'
    cv_forget_requests
    cp "$d/big.bin" "$d/refused.bin"
    python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' "$d/refused.bin"
    check "wb=$wb: the refused copy was asked of the drive" bash -c "
        $(declare -f requests); base=$base; requests | grep -q '/copy$'"
    check "wb=$wb: and the file was uploaded instead" bash -c "
        $(declare -f requests); base=$base; requests | grep -q '^\(PUT\|POST\) /upload/'"
    check "wb=$wb: the drive holds the right bytes" bash -c "
        $(declare -f drive_md5); base=$base
        drive_md5 refused.bin | grep -q '^$(md5_of "$work/big.bin") False$'"
    cv_no_faults
    check "wb=$wb: unmounted" cv_unmount
done

cv_report
