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
token=$(curl -sf -X POST --data-binary "" "$base/_admin/tokens") || { echo "no second token"; exit 1; }
api() { # METHOD PATH [BODY [TYPE]]: the second client's request
    curl -sf -X "$1" "$base$2" -H "Authorization: Bearer $token" \
        -H "Content-Type: ${4:-application/json}" --data-binary "${3-}"
}
id_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'; }
create_file() { # TITLE CONTENT(@FILE): a new file in the root; its id
    local id
    id=$(api POST /drive/v2/files "{\"title\": \"$1\", \"parents\": [{\"id\": \"root\"}]}" | id_of) &&
        api PUT "/upload/drive/v2/files/$id?uploadType=media" "$2" application/octet-stream >/dev/null &&
        echo "$id"
}
# The downloads of content since the log was cleared.
downloads() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["method"] == "GET" and
          (r["path"].startswith("/docs/securesc/") or "alt=media" in r["path"])))'
}
forget_requests() { curl -s -X DELETE "$base/_admin/requests" >/dev/null; }
within() { # TENTHS COMMAND...
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
# Drops the kernel's page cache of the mount, so that reads reach the volume.
drop_page_cache() { sync; echo 1 >/proc/sys/vm/drop_caches; }

head -c $((3 << 20)) /dev/urandom >"$work/three"
head -c $((5 << 20)) /dev/urandom >"$work/five"
three_id=$(create_file three.bin "@$work/three") || exit 1
create_file five.bin "@$work/five" >/dev/null || exit 1
head -c $((40 << 20)) /dev/urandom >"$work/forty"
create_file seek.bin "@$work/forty" >/dev/null || exit 1
cv_mount -o poll_interval=1 || exit 1

# --- read, read again, remount, read again ---
check "a first read brings the bytes" cmp "$work/three" "$mnt/three.bin"
forget_requests
drop_page_cache
check "a second read downloads nothing" bash -c "
    cmp '$work/three' '$mnt/three.bin' && [ \$($(declare -f downloads); base='$base' downloads) = 0 ]"
cv_unmount || exit 1
cv_mount -o poll_interval=1 || exit 1
forget_requests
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
kill -9 "$cv_emulator_pid"
wait "$cv_emulator_pid" 2>/dev/null
drop_page_cache
check "with the server gone a cached file reads whole" timeout 10 cmp "$work/three" "$mnt/three.bin"
cv_start_emulator --seed demo --state "$state" --listen "127.0.0.1:$port" || exit 1
check "the mount works again" within 300 ls "$mnt/Documents"

# --- changed elsewhere: never the old bytes once a poll saw it ---
head -c $((3 << 20)) /dev/urandom >"$work/three-new"
api PUT "/upload/drive/v2/files/$three_id?uploadType=media" "@$work/three-new" application/octet-stream >/dev/null
check "after a poll saw the change the new content reads" within 100 cmp "$work/three-new" "$mnt/three.bin"

# --- the cap: closed files go, an open one stays ---
cv_unmount || exit 1
for i in 1 2 3; do head -c $((2 << 20)) /dev/urandom >"$work/cap$i"; create_file "cap$i.bin" "@$work/cap$i" >/dev/null; done
cv_mount -o poll_interval=1 -o cache_max_size=5M || exit 1
cached_bytes() { du -sb --apparent-size "$content" | cut -f1; }
held_open_through_eviction() {
    exec 8<"$mnt/cap1.bin" || return 1
    cat <&8 >/dev/null            # cap1 read whole and still open
    cat "$mnt/cap2.bin" "$mnt/cap3.bin" >/dev/null
    forget_requests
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
forget_requests
drop_page_cache
check "with cache_max_size=0 every open downloads" bash -c "
    cmp '$work/five' '$mnt/five.bin' && [ \$($(declare -f downloads); base='$base' downloads) -ge 1 ]"
cv_report
