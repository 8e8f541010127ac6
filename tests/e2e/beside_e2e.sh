#!/usr/bin/env bash
# End-to-end: no kind of request holds the volume while it waits. Each kind in
# the table is stalled in turn while a program (or the mount's own poll) makes
# it: `stat` and `ls` of what the mount knows, and a read of a file it holds,
# answer meanwhile (the time each took is shown when one is slow); a program
# that waits on the stalled request ends at once on SIGKILL; once the stall
# ends the answer is there (read again, or what the killed change sent shown
# on the drive and, through the change feed, by the mount), and the emulator's
# request log shows the request made.
# Usage: beside_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" beside
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
cv_second_client || { echo "no second token"; exit 1; }
head -c 65536 /dev/urandom >"$work/small"
small_id=$(cv_create_file "small.bin" root "@$work/small") || exit 1
cv_mount -o poll_interval=1 || exit 1
ls -l "$mnt" "$mnt/Photos" >/dev/null && cat "$mnt/Readme.txt" >"$work/readme" || exit 1
exec 3<"$mnt/Readme.txt" || exit 1 # an open file the mount holds the content of

# MS COMMAND...: COMMAND succeeds within MS milliseconds (its time is printed).
within_ms() {
    local bound=$1 start end status
    shift
    start=$(date +%s%N)
    timeout 10 "$@" >/dev/null 2>&1
    status=$?
    end=$(date +%s%N)
    echo "$(((end - start) / 1000000)) ms: $*"
    [ "$status" = 0 ] && [ $(((end - start) / 1000000)) -lt "$bound" ]
}
# Reads of what the mount knows while a request stalls. The bound catches a
# command held for the stall (10 s); how fast they are is bench/while_stalled.sh's.
known_answers() {
    within_ms 2000 stat "$mnt/Readme.txt" &&
        within_ms 2000 ls -l "$mnt/Photos" &&
        within_ms 2000 cmp "$work/readme" /dev/fd/3
}
# MS PID START: true once the process has ended, looking every 50 ms.
ended_within() {
    local i
    for ((i = 0; i < $1 / 50; i++)); do cv_running "$2" "$3" || return 0; sleep 0.05; done
    return 1
}
# COMMAND...: started in the background, it is still waiting a second later,
# and ends within 3 s of SIGKILL.
waits_and_dies() {
    "$@" >/dev/null 2>&1 &
    local pid=$! start
    start=$(cv_start_time "$pid")
    cv_track "$pid"
    sleep 1
    cv_running "$pid" "$start" || { echo "it did not wait"; return 1; }
    known_answers || return 1
    kill -KILL "$pid"
    ended_within 3000 "$pid" "$start" || { echo "still waiting 3 s after SIGKILL"; return 1; }
}
# PATTERN: the emulator answered a request to a path matching PATTERN (a
# Python regular expression) since its log was cleared.
requested() {
    curl -s "$cv_base/_admin/requests" | python3 -c '
import json, re, sys
sys.exit(0 if any(re.search(sys.argv[1], r["path"]) for r in json.load(sys.stdin)) else 1)' "$1"
}
# NAME SOURCE: a file made on the drive by its other client, for the mount's
# poll to see.
changed_on_drive() {
    cv_create_file "$1" root "$2" >/dev/null
}
# TITLE FIELD: FIELD of the live file titled TITLE in the drive's state.
on_drive() {
    curl -s "$cv_base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1] and not f["trashed"]:
        print(f[sys.argv[2]])' "$1" "$2"
}
# TITLE: the drive holds TITLE in its trash.
trashed_on_drive() {
    curl -s "$cv_base/_admin/state" | python3 -c '
import json, sys
sys.exit(0 if any(f["title"] == sys.argv[1] and f["trashed"]
                  for f in json.load(sys.stdin)["files"]) else 1)' "$1"
}
# Bytes the volume shows as used (df).
used_bytes() { df --output=used -B1 "$mnt" | tail -n 1 | tr -d ' '; }
# BYTES: df shows at least BYTES more used than before the row.
used_grew() { [ "$(used_bytes)" -ge $((used_before + $1)) ]; }
head -c $((4 << 20)) /dev/urandom >"$work/four"

folder_id=$(cv_api GET "/drive/v2/files?q=title%3D%27Documents%27" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["items"][0]["id"])') || exit 1
memo_expected="A short memo with a single export format."

# kind | stalled requests (method and path pattern) | what makes them (a
# program that waits on them, or "poll": the mount's own) | its answer once
# the stall ended | the request log shows it (regular expression)
rows=(
    "content download|GET|/docs/securesc/*|cat $mnt/small.bin|cmp $work/small $mnt/small.bin|^/docs/securesc/$small_id"
    "document export|GET|/feeds/download/*|cat $mnt/Memo.txt|grep -q '$memo_expected' $mnt/Memo.txt|^/feeds/download/"
    "folder listing|GET|/drive/v2/files?*$folder_id*|ls $mnt/Documents|ls $mnt/Documents|^/drive/v2/files\$"
    "change feed|GET|/drive/v2/changes*|poll|cv_within 100 test -e $mnt/feed-seen.txt|^/drive/v2/changes"
    "quota after a change|GET|/drive/v2/about*|poll|cv_within 150 used_grew $((4 << 20))|^/drive/v2/about"
    "mkdir|POST|/drive/v2/files?*|mkdir $mnt/made|cv_within 150 test -d $mnt/made|^/drive/v2/files\$"
    "rename|PATCH|/drive/v2/files/*|mv $mnt/small.bin $mnt/moved.bin|cv_within 150 test -e $mnt/moved.bin -a ! -e $mnt/small.bin|^/drive/v2/files/$small_id\$"
    "date set|PATCH|/drive/v2/files/*|touch -d 2001-02-03T04:05:06Z $mnt/moved.bin|cv_within 150 eval '[[ \$(on_drive moved.bin modifiedDate) == 2001-02-03T04:05:06* ]] && [ \$(stat -c %Y $mnt/moved.bin) = 981173106 ]'|^/drive/v2/files/$small_id\$"
    "removal|PATCH|/drive/v2/files/*|rm $mnt/moved.bin|cv_within 150 eval 'trashed_on_drive moved.bin && ! test -e $mnt/moved.bin'|^/drive/v2/files/$small_id\$"
)
for row in "${rows[@]}"; do
    IFS='|' read -r kind method pattern trigger answer logged <<<"$row"
    cv_forget_requests
    used_before=$(used_bytes)
    cv_fault "{\"method\": \"$method\", \"path\": \"$pattern\", \"kind\": \"stall\", \"stallMs\": 10000, \"times\": 0}"
    if [ "$trigger" = poll ]; then
        case $kind in
        "change feed") changed_on_drive feed-seen.txt "made elsewhere" ;;
        *) changed_on_drive quota-seen.bin "@$work/four" ;;
        esac
        sleep 2 # a poll or two begin and stall
        check "$kind stalled: what the mount knows answers" known_answers
        check "$kind stalled: still" known_answers
    else
        # shellcheck disable=SC2086 # the row's words
        check "$kind stalled: its program waits, the rest answers, SIGKILL ends it" waits_and_dies $trigger
    fi
    cv_no_faults
    check "$kind answers once the stall ends" eval "$answer"
    check "$kind: the drive was asked" cv_within 150 requested "$logged"
done

exec 3<&-
cv_report
