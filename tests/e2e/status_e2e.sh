#!/usr/bin/env bash
# End-to-end: `cirrusvol status` and `cirrusvol sync` against a real mount.
# With uploads pending, status lists them and the drive does not hold them
# yet; sync returns 0 once the drive holds them; with the server failing the
# uploads, sync exits 1 naming the file and its error, which status shows too,
# and the file stays queued; the server's state follows a drive that stops
# answering; only the mount's owner reaches its channel.
# Usage: status_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" status
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }
cv="$cv_build/cirrusvol"

state="$work/state"
cv_start_emulator --seed empty --state "$state" || exit 1
base=$cv_base
port=${base##*:}
# The drive's files as "title size" lines (not trashed), from the emulator.
drive() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if not f["trashed"]: print(f["title"], f["size"])'
}
# STATUS PATTERN COMMAND...: COMMAND exits with STATUS and its output matches PATTERN.
answers() {
    local want=$1 pattern=$2 out status=0
    shift 2
    out=$("$@" 2>&1) || status=$?
    echo "$out"
    [ "$status" = "$want" ] && grep -qE -- "$pattern" <<<"$out"
}

cv_mount -o write_back=1,write_back_delay=600,poll_interval=1 || exit 1

# --- pending uploads ---
printf 'hello\n' >"$mnt/a.txt"
head -c 3000 /dev/urandom >"$mnt/b.bin"
check "status lists the pending uploads with their sizes" answers 0 \
    "^uploads: 2 pending, 0 running" "$cv" status "$mnt"
check "each by name" answers 0 "^  a.txt: 6 B waiting$" "$cv" status "$mnt"
check "and the cache folder, the server and the last poll" bash -c "
    out=\$('$cv' status '$mnt') && grep -q '^cache: .* held of .* in $work/cache/cirrusvol' <<<\"\$out\" &&
    grep -q '^  2.9 KiB queued for upload in 2 files' <<<\"\$out\" &&
    grep -q '^server: online since ' <<<\"\$out\" && grep -qE '^poll: (last .*, ok|none yet)' <<<\"\$out\""
check "a path inside the mount names it" answers 0 "^uploads: 2 pending" "$cv" status "$mnt/a.txt"
check "the drive does not hold them yet" bash -c "$(declare -f drive); base=$base; ! drive | grep -q '^a.txt '"

# --- sync sends them and waits ---
check "sync exits 0 once every upload is done" answers 0 "every upload is done" "$cv" sync "$mnt"
check "the drive holds them then" bash -c "
    $(declare -f drive); base=$base; drive | grep -qx 'a.txt 6' && drive | grep -qx 'b.bin 3000'"
check "and nothing is pending" answers 0 "^uploads: none pending$" "$cv" status "$mnt"

# --- a failing upload ---
cv_fault '{"path": "/upload/drive/v2/files*", "status": 500, "times": 0}'
printf 'kept\n' >"$mnt/fail.txt"
check "sync exits 1 and names the failed upload with its error" answers 1 \
    "^  fail.txt: the service failed \(1 attempt failed\)$" "$cv" sync "$mnt"
# The queue tries again a second after a failure: by the time status asks,
# more attempts may have failed.
check "status shows its attempts and last error" answers 0 \
    "^  fail.txt: 5 B waiting, [1-9][0-9]* attempts? failed, last error: the service failed$" \
    "$cv" status "$mnt"
check "the drive does not hold it" bash -c "$(declare -f drive); base=$base; ! drive | grep -q '^fail.txt '"
check "it still reads from the queue" grep -qx kept "$mnt/fail.txt"
cv_no_faults
check "once the server recovers, sync sends it" answers 0 "every upload is done" "$cv" sync "$mnt"
check "and the drive holds it" bash -c "$(declare -f drive); base=$base; drive | grep -qx 'fail.txt 5'"

# --- an upload being sent counts once ---
cv_fault '{"path": "/upload/drive/v2/files*", "kind": "stall", "stallMs": 3000, "times": 1}'
printf 'slow\n' >"$mnt/slow.txt"
"$cv" sync "$mnt" >/dev/null 2>&1 &
syncing=$!
check "one file being sent shows as running only" cv_within 50 answers 0 \
    "^uploads: 0 pending, 1 running" "$cv" status "$mnt"
wait "$syncing"
check "then it is on the drive" bash -c "$(declare -f drive); base=$base; drive | grep -qx 'slow.txt 5'"
cv_no_faults

# --- the server's state ---
cv_kill_emulator || exit 1
check "a drive that is gone shows offline" cv_within 300 answers 0 \
    "^server: offline since .*ago\): " "$cv" status "$mnt"
# The server shows offline at the first request refused; the poll that met it
# is counted once its read has ended.
check "and the polls failing" cv_within 300 answers 0 "^poll: last .*, failing" "$cv" status "$mnt"
cv_start_emulator --seed empty --state "$state" --listen "127.0.0.1:$port" || exit 1
check "and online again once it answers" cv_within 300 answers 0 "^server: online since " \
    "$cv" status "$mnt"

# --- who may ask ---
check "a folder that is no mount is refused" answers 1 "is in no cirrusvol mount of yours" \
    "$cv" status "$work"
# This mount's socket: named after a digest (64-bit FNV-1a) of its mount point,
# in the user's runtime folder or else /tmp (other mounts may be there too).
socket=$(python3 -c 'import os, sys
h = 14695981039346656037
for c in os.path.realpath(sys.argv[1]).encode():
    h = ((h ^ c) * 1099511628211) % (1 << 64)
name = "mount-%016x.sock" % h
for d in ("/run/user/%d/cirrusvol" % os.getuid(), "/tmp/cirrusvol-%d" % os.getuid()):
    if os.path.exists(os.path.join(d, name)): print(os.path.join(d, name)); break' "$mnt")
check "another user cannot reach the channel" bash -c "
    [ -n '$socket' ] && [ \$(stat -c %a '$socket') = 600 ] && [ \$(stat -c %a \$(dirname '$socket')) = 700 ] &&
    ! setpriv --reuid=65534 --regid=65534 --clear-groups python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' '$socket'"

# --- uploads an earlier mount left queued: shown from the start ---
printf 'resumed\n' >"$mnt/r.txt"
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
check "a killed mount's channel answers no more" answers 1 "cannot reach the mount's status socket" \
    "$cv" status "$mnt"
fusermount3 -u "$mnt" 2>/dev/null
cv_fault '{"path": "/upload/drive/v2/files*", "status": 500, "times": 0}'
cv_mount -o write_back=1,write_back_delay=600,poll_interval=1,cache_max_size=0 || exit 1
check "the next mount's status shows the resumed upload" answers 0 \
    "^  r.txt: .*\(left queued by an earlier mount\)$" "$cv" status "$mnt"
cv_no_faults
check "sync sends it" answers 0 "every upload is done" "$cv" sync "$mnt"
check "and the drive holds it" bash -c "$(declare -f drive); base=$base; drive | grep -qx 'r.txt 8'"

# --- a download in progress ---
cv_fault '{"path": "/docs/securesc/*", "kind": "stall", "stallMs": 4000, "times": 1}'
cat "$mnt/b.bin" >"$work/b.read" &
reader=$!
check "status shows the file being read, with its bytes" cv_within 30 answers 0 \
    "^  b.bin: 0 B of 2.9 KiB arrived$" "$cv" status "$mnt"
wait $reader
check "and none once it has arrived" answers 0 "^downloads: none in progress$" "$cv" status "$mnt"
check "the sections still to come stand empty" answers 0 "^conflicts: none$" "$cv" status "$mnt"
cv_no_faults

cv_unmount || exit 1
check "without the mount, status says so" answers 1 "is in no cirrusvol mount of yours" \
    "$cv" status "$mnt"
cv_report
