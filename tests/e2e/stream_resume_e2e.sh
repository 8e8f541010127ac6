#!/usr/bin/env bash
# End-to-end: a large file streamed to the drive while it is written, the
# mount killed (kill -9) after the close but before the last chunk went: the
# next mount goes on with the same upload session, sending only what the drive
# does not hold yet, and the drive holds the file whole, once. Every check
# looks at what the drive holds (the emulator's state and request log).
# Usage: stream_resume_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" resume
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
base=$cv_base
# The bytes sent to session chunks (and their count) since the log was cleared.
chunk_bytes() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(r["bodySize"] for r in json.load(sys.stdin) if "upload_id=" in (r["query"] or "")))'
}
chunk_puts() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if "upload_id=" in (r["query"] or "") and r["bodySize"] > 0))'
}
# "size md5 count" of the drive's files named resumed.bin.
drive_resumed() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
files = [f for f in json.load(sys.stdin)["files"] if f["title"] == "resumed.bin" and not f["trashed"]]
print(" ".join([str(files[0]["size"]), files[0]["md5"], str(len(files))] if files else ["none"]))'
}
export -f chunk_bytes chunk_puts drive_resumed
export base

options=poll_interval=0,write_back=1,write_back_delay=8,upload_chunk_size=256K,resumable_threshold=256K
size=$(((3 << 20) + 1000)) # twelve whole chunks, then 1000 bytes
head -c "$size" /dev/urandom >"$work/big"
cv_mount -o "$options" || exit 1
cv_forget_requests
cp "$work/big" "$mnt/resumed.bin"
check "the twelve whole chunks go while the last waits for the delay" cv_within 300 bash -c "
    [ \$(chunk_puts) -ge 12 ]"
# shellcheck disable=SC2086 # one word per pid
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
fusermount3 -u "$mnt" 2>/dev/null
check "nothing is stored before the last chunk" bash -c "[ \"\$(drive_resumed)\" = none ]"

cv_forget_requests
cv_mount -o "$options" || exit 1
cv_sync
check "the next mount stores the file whole, once" bash -c "
    [ \"\$(drive_resumed)\" = '$size $(md5sum <"$work/big" | cut -d' ' -f1) 1' ]"
check "sending only what the drive did not hold" bash -c "
    [ \$(chunk_bytes) -le $((256 << 10)) ]"
check "and says it resumes the upload" grep -q "resuming 1 upload" "$cv_settings/cirrusvol.log"

cv_unmount
cv_report
