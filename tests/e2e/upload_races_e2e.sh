#!/usr/bin/env bash
# End-to-end: changes that race a file's upload. A file renamed while its
# upload runs (a new file, as rsync leaves one: written, dated, renamed; a
# stored file saved and moved) is sent once and no request of it is refused;
# a new file removed while its create runs, with the mount killed (kill -9)
# before it learns how the create ended, or with the create's answer lost,
# leaves nothing on the drive (after the next mount), and a file not removed
# stays. Every check looks at what the drive holds (the emulator's state and
# request log).
# Usage: upload_races_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" races
mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo --state "$cv_work/state" || exit 1
base=$cv_base
# "title size trashed id" of the drive's files under the title given.
drive_file() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"] == sys.argv[1]:
        print(f["title"], f["size"], f["trashed"], f["id"])' "$1"
}
# The requests since the log was cleared, "METHOD PATH STATUS" a line, without
# the change feed's and the sign-in's.
requests() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if not r["path"].startswith(("/drive/v2/changes", "/o/oauth2", "/drive/v2/about")):
        print(r["method"], r["path"], r["status"])'
}
export -f drive_file requests
export base

cv_mount -o poll_interval=1,write_back=1,write_back_delay=0 || exit 1
mkdir "$mnt/d"
echo old >"$mnt/d/b"
cv_sync
stored_id=$(drive_file b | cut -d' ' -f4)

# --- renamed while the upload runs (each first upload request held 1 s) ---
cv_forget_requests
cv_fault '{"path": "/upload/*", "kind": "stall", "stallMs": 1000, "times": 1}'
echo hello >"$mnt/d/.a.tmp"
sleep 0.3
touch -d '2020-01-02 03:04:05Z' "$mnt/d/.a.tmp"
mv "$mnt/d/.a.tmp" "$mnt/d/a"
cv_sync
requests >"$cv_work/new.log"
check "a new file dated and renamed during its create is on the drive under its new name" bash -c "
    [ \"\$(drive_file a | cut -d' ' -f1-3)\" = 'a 6 False' ] && [ -z \"\$(drive_file .a.tmp)\" ]"
check "its content went once" bash -c "[ \$(grep -c '^[A-Z]* /upload/' '$cv_work/new.log') = 1 ]"
check "and no request of it was refused" bash -c "! grep ' 412$' '$cv_work/new.log'"

cv_forget_requests
cv_fault '{"path": "/upload/*", "kind": "stall", "stallMs": 1000, "times": 1}'
echo new >"$mnt/d/b"
sleep 0.3
mv "$mnt/d/b" "$mnt/d/c"
cv_sync
requests >"$cv_work/stored.log"
check "a stored file saved and renamed during its upload keeps its id and takes both" bash -c "
    [ \"\$(drive_file c)\" = 'c 4 False $stored_id' ] && grep -qx new '$mnt/d/c'"
check "its content went once" bash -c "[ \$(grep -c '^[A-Z]* /upload/' '$cv_work/stored.log') = 1 ]"
check "and no request of it was refused" bash -c "! grep ' 412$' '$cv_work/stored.log'"

# --- removed while its create runs, the mount killed (kill -9) at once ---
echo kept >"$mnt/d/kept.txt"
cv_sync
cv_fault '{"path": "/upload/*", "kind": "stall", "stallMs": 3000, "times": 2}'
echo gone >"$mnt/d/gone.txt"
echo alive >"$mnt/d/alive.txt"
check "both creates run" cv_within 200 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q '2 running'"
rm "$mnt/d/gone.txt"
# shellcheck disable=SC2086 # one word per pid
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
fusermount3 -u "$mnt" 2>/dev/null
check "the create reached the drive after the mount died" cv_within 100 bash -c "
    [ \"\$(drive_file gone.txt | cut -d' ' -f1-3)\" = 'gone.txt 5 False' ]"
cv_mount -o poll_interval=1,write_back=1,write_back_delay=0 || exit 1
cv_sync
check "the next mount deletes what the removed file's create made" cv_within 100 bash -c "
    [ -z \"\$(drive_file gone.txt)\" ]"
check "and says so" grep -q "'gone.txt' was removed here after its upload began; what that upload made" \
    "$cv_settings/cirrusvol.log"
check "the file whose create ran beside it is on the drive" bash -c "
    [ \"\$(drive_file alive.txt | cut -d' ' -f1-3)\" = 'alive.txt 6 False' ] && grep -qx alive '$mnt/d/alive.txt'"
check "and so is the file stored before" bash -c "
    [ \"\$(drive_file kept.txt | cut -d' ' -f1-3)\" = 'kept.txt 5 False' ] && grep -qx kept '$mnt/d/kept.txt'"

# --- removed while its create runs, the create's answers lost ---
cv_fault '[{"path": "/upload/*", "kind": "stall", "stallMs": 1000, "times": 0},
           {"path": "/upload/*", "kind": "drop", "times": 0}]'
echo lost >"$mnt/d/lost.txt"
check "the create runs" cv_within 200 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q '1 running'"
# Its id is taken (generateIds): from now on the looks at the file get no answer either.
sleep 0.3
cv_fault '{"method": "GET", "path": "/drive/v2/files/*", "kind": "drop", "times": 0}'
rm "$mnt/d/lost.txt"
check "the create reached the drive, its answers did not" cv_within 100 bash -c "
    [ \"\$(drive_file lost.txt | cut -d' ' -f1-3)\" = 'lost.txt 5 False' ]"
check "what it made is deleted all the same" cv_within 300 bash -c "[ -z \"\$(drive_file lost.txt)\" ]"
cv_no_faults
cv_sync
check "nothing else went" bash -c "[ -n \"\$(drive_file alive.txt)\" ] && [ -n \"\$(drive_file kept.txt)\" ] &&
    [ -n \"\$(drive_file a)\" ] && [ -n \"\$(drive_file c)\" ]"

cv_unmount
cv_report
