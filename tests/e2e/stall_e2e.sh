#!/usr/bin/env bash
# End-to-end: a download that stalls holds nothing else. While a cold read waits
# for a server that does not answer, `ls`, `stat` and `cat` of a cached file
# answer; a `cat` killed while its download stalls ends at once, by SIGINT and by
# SIGKILL, and the mount keeps serving; once the stall ends the file reads whole.
# An unmount while downloads stall ends at once, and what was written before it
# reaches the drive.
# Usage: stall_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" stall
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
cv_second_client || { echo "no second token"; exit 1; }
# A call that would wait for the stalled download fails the check instead of
# hanging it (the bound only catches a hang; it measures no speed).
answers() { timeout 5 "$@" >/dev/null; }

for name in cold one two three last; do
    head -c $((3 << 20)) /dev/urandom >"$work/$name"
    cv_create_file "$name.bin" root "@$work/$name" >/dev/null || exit 1
done
head -c 65536 /dev/urandom >"$work/small"
for i in $(seq 1 16); do cv_create_file "many$i.bin" root "@$work/small" >/dev/null || exit 1; done
cv_mount -o poll_interval=0 || exit 1
cat "$mnt/Readme.txt" >"$work/readme" || exit 1

# Every download of content stalls for a minute, well within the stall limit.
cv_fault '{"path": "/docs/securesc/*", "kind": "stall", "stallMs": 60000, "times": 0}'
cat "$mnt/cold.bin" >"$work/cold.out" 2>&1 &
cold=$!
cold_start=$(cv_start_time "$cold")
cv_track "$cold"
sleep 1
check "the cold read waits for its download" cv_running "$cold" "$cold_start"
check "ls answers while it waits" answers ls -l "$mnt"
check "stat answers while it waits" answers stat "$mnt/Readme.txt"
check "cat of a cached file answers while it waits" answers cmp "$work/readme" "$mnt/Readme.txt"
check "df answers while it waits" answers df "$mnt"

# MS PID START: true once the process has ended, looking every 50 ms for MS
# milliseconds (START, its start time: the pid may name another process then).
ended_within() {
    local i
    for ((i = 0; i < $1 / 50; i++)); do cv_running "$2" "$3" || return 0; sleep 0.05; done
    return 1
}
# SIGNAL NAME: a cat of NAME, whose download stalls, is sent SIGNAL after a
# second and has ended 3 s later.
killed_cat_ends() {
    # A program started in the background of a script ignores SIGINT unless
    # given its default back, as a terminal's foreground job has it.
    env --default-signal=INT cat "$mnt/$2" >/dev/null 2>&1 &
    local pid=$! start
    start=$(cv_start_time "$pid")
    cv_track "$pid"
    sleep 1
    cv_running "$pid" "$start" || { echo "the cat did not wait"; return 1; }
    kill "-$1" "$pid"
    ended_within 3000 "$pid" "$start" || { echo "still waiting 3 s after SIG$1"; return 1; }
}
check "a cat whose download stalls ends on SIGINT" killed_cat_ends INT one.bin
check "a cat whose download stalls ends on SIGKILL" killed_cat_ends KILL two.bin
check "a cat killed before its first bytes ends on SIGKILL" killed_cat_ends KILL three.bin
# Many programs killed while their downloads stall: the kernel's reads ahead
# of them go on waiting, each holding a thread of the mount, and the mount
# still has threads for the rest.
many_killed() {
    local i cats=()
    for i in $(seq 1 16); do
        cat "$mnt/many$i.bin" >/dev/null 2>&1 &
        cats+=("$!:$(cv_start_time $!)")
        cv_track "$!"
    done
    sleep 1
    kill -KILL "${cats[@]%%:*}"
    for i in "${cats[@]}"; do
        ended_within 3000 "${i%%:*}" "${i#*:}" || { echo "a cat still waits 3 s after SIGKILL"; return 1; }
    done
}
check "sixteen cats whose downloads stall end on SIGKILL" many_killed
check "ls answers after the kills" answers ls "$mnt"
check "stat answers after the kills" answers stat "$mnt/one.bin"
check "a cached file reads after the kills" answers cmp "$work/readme" "$mnt/Readme.txt"

cv_no_faults
cv_stop "$cold" "$cold_start"
check "once the server answers, a killed cat's file reads whole" timeout 120 cmp "$work/one" "$mnt/one.bin"
check "and so does the other" timeout 120 cmp "$work/two" "$mnt/two.bin"
check "the mount still serves" answers ls "$mnt"

# The end of the mount gives up the reads that wait for stalled downloads
# (they only read, so nothing is lost): the unmount does not wait for the
# stall, and a file written just before it reaches the drive all the same.
cv_fault '{"path": "/docs/securesc/*", "kind": "stall", "stallMs": 60000, "times": 0}'
cat "$mnt/last.bin" >/dev/null 2>&1 &
last=$!
last_start=$(cv_start_time "$last")
cv_track "$last"
sleep 1
check "a read before the unmount waits for its stalled download" cv_running "$last" "$last_start"
{ kill -KILL "$last" && wait "$last"; } 2>/dev/null
head -c 100000 /dev/urandom >"$work/kept"
cp "$work/kept" "$mnt/kept.bin"
# MD5s of the live files titled TITLE on the drive, one a line.
md5s_on_drive() {
    curl -s "$cv_base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1] and not f["trashed"]:
        print(f["md5"])' "$1"
}
unmount_ends_soon() {
    fusermount3 -u "$mnt" || return 1
    # shellcheck disable=SC2086 # one word per pid
    cv_wait_mount_ended 50 $cv_mount_pids || { echo "the mount still runs 5 s after the unmount"; return 1; }
}
check "an unmount while downloads stall ends within 5 s" unmount_ends_soon
check "a file written before the unmount is on the drive" \
    test "$(md5s_on_drive kept.bin)" = "$(md5sum <"$work/kept" | cut -d' ' -f1)"

cv_report
