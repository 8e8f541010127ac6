#!/usr/bin/env bash
# End-to-end: write-back. close() returns before the upload, the queue sends
# each file once after the delay, kill -9 after `cp` loses nothing (the next
# mount resumes), a file written in pieces through one descriptor is sent once,
# temporary files removed before their upload never reach the drive, fsync
# waits and reports a failing upload, a large file written in sequence is sent
# while it is written, rsync -a twice with uploads that start at each close
# leaves the source's dates and modes and nothing to send, and an unmount
# waits for the queue.
# Every check looks at what the drive holds (the emulator's state).
# Usage: writeback_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" writeback
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }
state="$work/state"

cv_start_emulator --seed demo --state "$state" || exit 1
base=$cv_base
# The drive's files as "title size trashed" lines, from the emulator.
drive() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    print(f["title"], f["size"], f["trashed"])'
}
on_drive() { drive | grep -q "^$1\( \|$\)"; }
uploads_bytes() { # the bytes sent to upload endpoints since the log was cleared
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(r.get("bodySize", 0) for r in json.load(sys.stdin) if r["path"].startswith("/upload/")))'
}

mkdir -p "$work/src"
for i in $(seq 1 30); do head -c 4096 /dev/urandom >"$work/src/f$i.bin"; done
cv_mount -o poll_interval=1,write_back=1,write_back_delay=3 || exit 1

# --- cp returns first; the queue sends everything once ---
cv_forget_requests
cp -r "$work/src" "$mnt/small"
check "cp returned before any upload reached the drive" bash -c "
    $(declare -f drive); base=$base; ! drive | grep -q '^f1.bin '"
check "the files read back at once from the queue" diff -r "$work/src" "$mnt/small"
check "and reach the drive after the delay" cv_within 300 bash -c "
    $(declare -f drive); base=$base; [ \$(drive | grep -c '^f[0-9]*.bin 4096 False') = 30 ]"
check "each new file went as one request" bash -c "
    [ \$(curl -s '$base/_admin/requests' | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r[\"path\"].startswith(\"/upload/\")))') = 30 ]"

# --- a file written in pieces through one descriptor is sent once ---
head -c $((8 << 20)) /dev/urandom >"$work/big"
cv_forget_requests
for i in $(seq 0 7); do dd if="$work/big" bs=1M skip="$i" count=1 status=none; done >"$mnt/pieces.bin"
check "the pieces read back whole" cmp "$work/big" "$mnt/pieces.bin"
cv_fsync "$mnt/pieces.bin"
check "fsync returns once the drive holds it" on_drive "pieces.bin $((8 << 20)) False"
check "and it was uploaded about once" bash -c "
    $(declare -f uploads_bytes); base=$base; [ \$(uploads_bytes) -le $(((8 << 20) * 11 / 10)) ]"

# A shell's redirection around commands that pause longer than the delay: each
# command's close of its copy of the descriptor journals what is there, and the
# upload waits for the redirection's own close.
cv_forget_requests
{ echo one; sleep 4; echo two; } >"$mnt/paused.txt"
cv_sync
check "a redirection that pauses past the delay is sent once, whole" bash -c "
    $(declare -f drive); base=$base; drive | grep -qx 'paused.txt 8 False' &&
    [ \$(curl -s '$base/_admin/requests' | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r[\"path\"].startswith(\"/upload/\")))') = 1 ]"

# --- files removed before their upload never reach the drive ---
cv_forget_requests
for i in 1 2 3; do
    echo "swap $i" >"$mnt/.doc.txt.swp"
    rm "$mnt/.doc.txt.swp"
done
sqlite3 "$mnt/db.sqlite" "create table t(x);" >/dev/null
for i in $(seq 1 40); do sqlite3 "$mnt/db.sqlite" "insert into t values($i);"; done
check "the database holds every row" bash -c "[ \$(sqlite3 '$mnt/db.sqlite' 'select count(*) from t') = 40 ]"
check "the database reaches the drive" cv_within 300 on_drive "db.sqlite"
check "no swap file removed before its upload reached the drive or its trash" bash -c "
    $(declare -f drive); base=$base; ! drive | grep -E '^\\.doc\\.txt\\.swp '"

# --- fsync with every upload failing: EIO, the bytes stay queued ---
cv_fault '{"path": "/upload/drive/v2/files", "status": 500, "times": 0}'
echo "kept through failures" >"$mnt/failing.txt"
check "fsync reports the failing upload" bash -c "
    $(declare -f cv_fsync); ! cv_fsync '$mnt/failing.txt'"
check "the file still reads from the queue" grep -q "kept through failures" "$mnt/failing.txt"
cv_no_faults
check "once the server recovers the queue sends it" cv_within 300 on_drive "failing.txt"

# --- changes while the first upload runs (each request held 4 s) ---
cv_fault '{"path": "/upload/*", "kind": "stall", "stallMs": 4000, "times": 0}'
cv_forget_requests
for n in x date gone same; do echo "$n" >"$mnt/run-$n"; done
check "four first uploads run" cv_within 200 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q '4 running'"
chmod +x "$mnt/run-x"
touch -d '2020-01-02 03:04:05Z' "$mnt/run-date"
rm "$mnt/run-gone"
echo same >"$mnt/run-same"
cv_no_faults
cv_sync
# title mode date trashed of the run-* files on the drive
run_files() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    if f["title"].startswith("run-"):
        print(f["title"], f["properties"].get("cirrusvol.mode", "-"), f["modifiedDate"], f["trashed"])'
}
check "chmod +x during the upload reaches the drive" bash -c "
    $(declare -f run_files); base=$base; run_files | grep -q '^run-x 755 .* False$' && [ -x '$mnt/run-x' ]"
check "a date set during the upload reaches the drive" bash -c "
    $(declare -f run_files); base=$base; run_files | grep -q '^run-date - 2020-01-02T03:04:05.000Z False$'"
check "a file removed during its upload leaves nothing, not even in the trash" bash -c "
    $(declare -f run_files); base=$base; ! run_files | grep -q '^run-gone '"
check "content the drive holds already is not sent again" bash -c "
    [ \$(curl -s '$base/_admin/requests' | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r[\"path\"].startswith(\"/upload/\")))') = 4 ]"

# --- kill -9 right after cp: the next mount resumes ---
mkdir -p "$work/crash"
for i in $(seq 1 10); do head -c 10000 /dev/urandom >"$work/crash/c$i.bin"; done
cv_unmount || exit 1
cv_mount -o write_back=1,write_back_delay=30 || exit 1
cp -r "$work/crash" "$mnt/crash"
# shellcheck disable=SC2086 # one word per pid
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
fusermount3 -u "$mnt" 2>/dev/null
check "nothing reached the drive before the crash" bash -c "
    $(declare -f drive); base=$base; ! drive | grep -q '^c1.bin '"
cv_mount -o write_back=1,write_back_delay=0 || exit 1
check "the next mount sends what was queued" cv_within 300 bash -c "
    $(declare -f drive); base=$base; [ \$(drive | grep -c '^c[0-9]*.bin 10000 False') = 10 ]"
check "with its bytes" cv_within 100 diff -r "$work/crash" "$mnt/crash"

# --- kill -9 while a creation runs, just after chmod +x and touch ---
cv_unmount || exit 1
cv_mount -o write_back=1,write_back_delay=1 || exit 1
cv_fault '{"path": "/upload/*", "kind": "stall", "stallMs": 3000}'
echo "crashed while sent" >"$mnt/run-crash"
check "its creation runs" cv_within 200 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q '1 running'"
chmod +x "$mnt/run-crash"
touch -d '2020-01-02 03:04:05Z' "$mnt/run-crash"
# shellcheck disable=SC2086 # one word per pid
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
fusermount3 -u "$mnt" 2>/dev/null
sleep 3.5 # the creation held by the drive lands, with the bit and date it was sent with
cv_mount -o write_back=1,write_back_delay=0 || exit 1
cv_sync
check "the next mount gives the file the bit and the date set while it was created" bash -c "
    $(declare -f run_files); base=$base
    [ \"\$(run_files | grep '^run-crash ')\" = 'run-crash 755 2020-01-02T03:04:05.000Z False' ]"

# --- a large file written in sequence goes as it is written ---
# With 256 KiB chunks: a writer that pauses after 2 MiB has its chunks on the
# way before its close; one that then goes back and changes them has its file
# sent whole after the close. The drive holds the last bytes, once.
cv_unmount || exit 1
cv_mount -o write_back=1,write_back_delay=60,upload_chunk_size=256K,resumable_threshold=256K || exit 1
head -c $((3 << 20)) /dev/urandom >"$work/stream"
slow_write() { # SOURCE TARGET REWRITE(0|1): 2 MiB, a pause, [a change at 10], the rest
    python3 -c 'import sys, time
src = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    out.write(src[:2 << 20]); out.flush()
    time.sleep(2)
    open(sys.argv[4], "w").close()  # the pause is over
    if sys.argv[3] == "1":
        out.seek(10); out.write(b"changed"); out.seek(2 << 20)
    out.write(src[2 << 20:])' "$@" "$work/paused"
}
chunk_puts() { # chunks of sessions logged so far
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if "upload_id=" in (r["query"] or "")))'
}
for rewrite in 0 1; do
    cv_forget_requests
    rm -f "$work/paused" "$work/puts"
    slow_write "$work/stream" "$mnt/stream$rewrite.bin" "$rewrite" &
    writer=$!
    while [ ! -e "$work/paused" ] && kill -0 $writer 2>/dev/null; do
        [ -e "$work/puts" ] || { [ "$(chunk_puts)" -gt 0 ] && touch "$work/puts"; }
        sleep 0.1
    done
    wait $writer
    cp "$work/stream" "$work/expected"
    if [ "$rewrite" = 1 ]; then printf changed | dd of="$work/expected" bs=1 seek=10 conv=notrunc status=none; fi
    cv_sync
    check "stream $rewrite: chunks went while the file was written" test -e "$work/puts"
    check "stream $rewrite: the drive holds the last bytes, once" bash -c "
        [ \"\$(curl -s '$base/_admin/state' | python3 -c '
import json, sys
print([(f[\"size\"], f[\"md5\"]) for f in json.load(sys.stdin)[\"files\"] if f[\"title\"] == \"stream$rewrite.bin\"])')\" = \"[($((3 << 20)), '$(md5sum <"$work/expected" | cut -d' ' -f1)')]\" ]"
done

# --- rsync -a twice, each upload starting at the close (write_back_delay=0) ---
# Each upload may end while rsync sets its temporary file's date and mode, or
# renames it over the final name (the second copy, of changed files). Then
# another rsync -a finds nothing to send and sends nothing to the drive.
cv_unmount || exit 1
cv_mount -o write_back=1,write_back_delay=0,poll_interval=0 || exit 1
rs_tree() { # ROUND: new bytes and a distinct date for each of 300 files; every 7th executable
    local i f
    for i in $(seq 1 300); do
        f="$work/rs/d$((i % 6))/r$i.txt"
        mkdir -p "${f%/*}"
        head -c $((50 + i)) /dev/urandom >"$f"
        [ $((i % 7)) = 0 ] && chmod +x "$f"
        touch -d "@$((1500000000 + i * 61 + $1))" "$f"
    done
}
# The r*.txt files on the drive whose date or mode is not the source's.
rs_differ() {
    curl -s "$base/_admin/state" | python3 -c '
import datetime, json, os, sys
want = {}
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        st = os.stat(os.path.join(root, n))
        want[n] = (int(st.st_mtime), "755" if st.st_mode & 0o100 else "-")
seen = 0
for f in json.load(sys.stdin)["files"]:
    if f["trashed"] or f["title"] not in want: continue
    seen += 1
    got = datetime.datetime.strptime(f["modifiedDate"], "%Y-%m-%dT%H:%M:%S.%fZ")
    got = (int(got.replace(tzinfo=datetime.timezone.utc).timestamp()),
           f["properties"].get("cirrusvol.mode", "-"))
    if got != want[f["title"]]: print(f["title"], got, want[f["title"]])
if seen != len(want): print(seen, "of", len(want), "on the drive")' "$work/rs"
}
log_lines=$(wc -l <"$cv_settings/cirrusvol.log")
for round in 1 2; do
    rs_tree "$round"
    rsync -a "$work/rs/" "$mnt/rs/"
    check "rsync -a $round: sync ends well" cv_sync
    check "rsync -a $round: each date and mode on the drive is the source's" bash -c "
        $(declare -f rs_differ); base=$base; work=$work; [ -z \"\$(rs_differ)\" ]"
done
cv_forget_requests
check "another rsync -a finds nothing to send" bash -c "[ -z \"\$(rsync -ai '$work/rs/' '$mnt/rs/')\" ]"
cv_sync
check "and sends nothing to the drive" bash -c "
    [ \$(curl -s '$base/_admin/requests' | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r[\"method\"] != \"GET\"))') = 0 ]"
check "no temporary name of rsync is left on the drive" bash -c "
    $(declare -f drive); base=$base; ! drive | grep -q '^\\.r[0-9]*\\.txt\\..* False$'"
check "no queued content went missing" bash -c "
    ! tail -n +$((log_lines + 1)) '$cv_settings/cirrusvol.log' | grep -q 'cannot be read\|is gone from'"

# --- unmount waits for the queue ---
cv_unmount || exit 1
cv_mount -o write_back=1,write_back_delay=60 || exit 1
echo "sent at unmount" >"$mnt/last.txt"
cv_unmount || exit 1
check "an unmount sends what waits" on_drive "last.txt"
cv_report
