#!/usr/bin/env bash
# End-to-end: the content cache. A file read once keeps its pages in the
# kernel from one open to the next, and reads again from the cache
# folder with no download, across a remount and with the server gone; a file
# changed elsewhere is never served from its old bytes once a poll saw the
# change; the cap evicts closed files but not one that is open; a reader that
# seeks everywhere gets exact bytes.
# Usage: cache_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" cache
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
check() { cv_check "$@"; }
state="$work/state"
content="$XDG_CACHE_HOME/cirrusvol/content"

cv_start_emulator --seed demo --state "$state" || exit 1
base=$cv_base
port=${base##*:}
cv_second_client || { echo "no second token"; exit 1; }
# The downloads of content since the log was cleared.
downloads() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "GET" and
          (r["path"].startswith("/docs/securesc/") or "alt=media" in r["path"])))'
}
# Drops the kernel's page cache of the mount, so that reads reach the volume.
drop_page_cache() { sync; echo 1 >/proc/sys/vm/drop_caches; }

head -c $((3 << 20)) /dev/urandom >"$work/three"
head -c $((5 << 20)) /dev/urandom >"$work/five"
three_id=$(cv_create_file three.bin root "@$work/three") || exit 1
cv_create_file five.bin root "@$work/five" >/dev/null || exit 1
head -c $((40 << 20)) /dev/urandom >"$work/forty"
cv_create_file seek.bin root "@$work/forty" >/dev/null || exit 1
cv_mount -o poll_interval=1 || exit 1

# --- read, read again, remount, read again ---
check "a first read brings the bytes" cmp "$work/three" "$mnt/three.bin"
cv_forget_requests
drop_page_cache
check "a second read downloads nothing" bash -c "
    cmp '$work/three' '$mnt/three.bin' && [ \$($(declare -f downloads); base='$base' downloads) = 0 ]"
cv_unmount || exit 1
cv_mount -o poll_interval=1 || exit 1
cv_forget_requests
check "after a remount the file reads with no download" bash -c "
    cmp '$work/three' '$mnt/three.bin' && [ \$($(declare -f downloads); base='$base' downloads) = 0 ]"
check "the cache folder is the user's alone" bash -c "[ \$(stat -c %a '$content') = 700 ]"
# The next open keeps the pages the kernel read (fincore opens the file too):
# while the version stands, a read again costs no request to the volume.
check "the kernel keeps what it read of the file from one open to the next" bash -c "
    [ \$(fincore -b -n -o RES '$mnt/three.bin') = $((3 << 20)) ]"

# --- a seek-heavy reader ---
check "pread at random offsets gets exact bytes, first from the drive, then cached" python3 - \
    "$mnt/five.bin" "$work/five" <<'EOF'
import os, random, sys
mounted, local = sys.argv[1:3]
expected = open(local, 'rb').read()
fd = os.open(mounted, os.O_RDONLY)
rng = random.Random(7)
for round in range(2):
    for _ in range(150):
        offset = rng.randrange(0, len(expected))
        length = rng.choice([1, 100, 4096, 65536, 300000])
        got = os.pread(fd, length, offset)
        assert got == expected[offset:offset + length], (round, offset, length)
os.close(fd)
EOF

check "a read-ahead dropped at a seek is no failure in the log" bash -c "
    python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for i in reversed(range(5)):  # 1 MiB in sequence streams on; the next seek drops it
    at = i * (8 << 20)
    while at < i * (8 << 20) + (1 << 20):
        os.pread(fd, 65536, at); at += 65536
' '$mnt/seek.bin' && sleep 1 && ! grep 'HTTP GET' '$settings/cirrusvol.log'"

# --- the server gone: a cached file reads whole ---
cv_kill_emulator || exit 1
drop_page_cache
check "with the server gone a cached file reads whole" timeout 10 cmp "$work/three" "$mnt/three.bin"
cv_start_emulator --seed demo --state "$state" --listen "127.0.0.1:$port" || exit 1
check "the mount works again" cv_within 300 ls "$mnt/Documents"

# --- changed elsewhere: never the old bytes once a poll saw it ---
head -c $((3 << 20)) /dev/urandom >"$work/three-new"
cv_api PUT "/upload/drive/v2/files/$three_id?uploadType=media" "@$work/three-new" application/octet-stream >/dev/null
check "after a poll saw the change the new content reads" cv_within 100 cmp "$work/three-new" "$mnt/three.bin"

# --- the cap: closed files go, an open one stays ---
cv_unmount || exit 1
for i in 1 2 3; do head -c $((2 << 20)) /dev/urandom >"$work/cap$i"; cv_create_file "cap$i.bin" root "@$work/cap$i" >/dev/null; done
cv_mount -o poll_interval=1 -o cache_max_size=5M || exit 1
cached_bytes() { du -sb --apparent-size "$content" | cut -f1; }
held_open_through_eviction() {
    exec 8<"$mnt/cap1.bin" || return 1
    cat <&8 >/dev/null            # cap1 read whole and still open
    cat "$mnt/cap2.bin" "$mnt/cap3.bin" >/dev/null
    cv_forget_requests
    drop_page_cache
    local ok=0
    cmp "$work/cap1" <(cat "$mnt/cap1.bin") || ok=1
    [ "$(downloads)" = 0 ] || { echo "the open file was downloaded again"; ok=1; }
    exec 8<&-
    return $ok
}
check "at the cap the open file keeps its cached bytes" held_open_through_eviction
check "and the cache folder stays near its cap" bash -c "
    $(declare -f cached_bytes); content='$content'; [ \$(cached_bytes) -le $((6 << 20)) ]"
check "every file still reads exactly" bash -c "
    cmp '$work/cap1' '$mnt/cap1.bin' && cmp '$work/cap2' '$mnt/cap2.bin' && cmp '$work/cap3' '$mnt/cap3.bin'"

# --- off ---
cv_unmount || exit 1
cv_mount -o cache_max_size=0 || exit 1
cv_forget_requests
drop_page_cache
check "with cache_max_size=0 every open downloads" bash -c "
    cmp '$work/five' '$mnt/five.bin' && [ \$($(declare -f downloads); base='$base' downloads) -ge 1 ]"
cv_report
