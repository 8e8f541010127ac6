#!/usr/bin/env bash
# Soak, run by hand (not part of ctest): `rsync -a` of a tree of small files
# into a mount with write_back_delay=0 and poll_interval=0, where each upload
# ends while rsync already sets the temporary file's date and mode and renames
# it over the final name. Each round changes every source file, copies the
# tree into the mount's tree/ (over the last round's copy) and into a new
# folder, then once more, and checks that the second copy finds nothing to
# send, that
# `cirrusvol sync` exits 0, that every date on the drive is the source's, and
# that the mount's log names no queued content that cannot be read. A round
# that fails is counted; the mount is then made anew.
# Usage: rsync_stress.sh BUILD_DIR [ROUNDS [FILES]]   (default 10 rounds of 400 files)
# Prints "N passed, M failed" (rounds), and the failures' log lines.
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" rsyncstress
rounds=${2:-10}
files=${3:-400}
work=$cv_work; mnt=$cv_mnt
cv_start_emulator || exit 1
base=$cv_base
log="$cv_settings/cirrusvol.log"
options=write_back=1,write_back_delay=0,poll_interval=0,unmount_wait=5

mkdir -p "$work/src/tree"
make_tree() { # new bytes and a distinct past date for every file
    local i
    for i in $(seq 1 "$files"); do
        mkdir -p "$work/src/tree/d$((i % 8))"
        head -c $((100 + i % 900)) /dev/urandom >"$work/src/tree/d$((i % 8))/f$i.txt"
        touch -d "@$((1500000000 + i * 61 + $1 * 7))" "$work/src/tree/d$((i % 8))/f$i.txt"
    done
}
# The files of tree/ and fresh$1/ whose date on the drive is not the source's
# mtime (path, both), or that are missing there.
wrong_dates() {
    curl -s "$base/_admin/state" | python3 -c '
import datetime, json, os, sys
src, folders = sys.argv[1], ["tree", "fresh" + sys.argv[2]]
want = {}
for root, _, names in os.walk(src):
    for n in names:
        rel = os.path.relpath(os.path.join(root, n), src)
        for top in folders:
            want[top + "/" + rel] = int(os.stat(os.path.join(root, n)).st_mtime)
state = json.load(sys.stdin)
files = {f["id"]: f for f in state["files"] if not f["trashed"]}
def path(f):
    parts = [f["title"]]
    while f["parent"] in files:
        f = files[f["parent"]]
        parts.insert(0, f["title"])
    return "/".join(parts) if f["parent"] in ("", state["rootId"]) else None
bad = 0
for f in files.values():
    p = path(f)
    if p not in want: continue
    got = datetime.datetime.strptime(f["modifiedDate"], "%Y-%m-%dT%H:%M:%S.%fZ")
    got = int(got.replace(tzinfo=datetime.timezone.utc).timestamp())
    if got != want.pop(p):
        bad += 1
        print(p, got)
for p in want:
    bad += 1
    print(p, "missing")
sys.exit(1 if bad else 0)' "$work/src/tree" "$1"
}

cv_mount -o "$options" || exit 1
passed=0 failed=0 stuck=0 resent=0 dated=0
for round in $(seq 1 "$rounds"); do
    make_tree "$round"
    lines=$(wc -l <"$log")
    # Into the same folder (from the second round on: renames over the files
    # there) and into a new one (renames onto new names).
    rsync -a "$work/src/tree/" "$mnt/tree/"
    rsync -a "$work/src/tree/" "$mnt/fresh$round/"
    ok=1
    if ! timeout 60 "$cv_build/cirrusvol" sync "$mnt" >"$work/sync.out" 2>&1; then
        ok=0; stuck=$((stuck + 1)); echo "round $round: sync failed: $(head -3 "$work/sync.out")"
    fi
    cv_forget_requests
    again=$(rsync -ai "$work/src/tree/" "$mnt/tree/" | head -3;
        rsync -ai "$work/src/tree/" "$mnt/fresh$round/" | head -3)
    timeout 60 "$cv_build/cirrusvol" sync "$mnt" >/dev/null 2>&1
    if [ -n "$again" ]; then ok=0; echo "round $round: the second rsync sent: $again"; fi
    sent=$(curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["path"].startswith("/upload/")))')
    if [ "$sent" != 0 ]; then ok=0; resent=$((resent + 1)); echo "round $round: the second rsync uploaded $sent"; fi
    if ! wrong_dates "$round" >"$work/dates.out"; then
        ok=0; dated=$((dated + 1)); echo "round $round: dates not the source's: $(head -3 "$work/dates.out")"
    fi
    if tail -n +"$((lines + 1))" "$log" | grep -q "cannot be read"; then
        ok=0; tail -n +"$((lines + 1))" "$log" | grep "cannot be read" | head -3
    fi
    if [ "$ok" = 1 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        cv_unmount || exit 1
        cv_mount -o "$options" || exit 1
    fi
done
cv_unmount
echo "rounds with: a sync that failed $stuck, uploads by the second rsync $resent, dates not the source's $dated"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
