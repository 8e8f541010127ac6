#!/usr/bin/env bash
# End-to-end: kill -9 of the mount in the middle of the programs people run on
# it (tar x, git commit, sqlite3, rsync -a, cp -a, vim -es, dd conv=notrunc,
# >> from two shells, a big file's upload), and the server killed in the middle
# of a copy. The queue holds every close at the kill (write_back_delay=30); the
# next mount sends it. Each program tells what it finished before the kill, and
# the drive (the emulator's state) must hold all of that, whole.
# Usage: crash_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" crash
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
check() { cv_check "$@"; }
state="$work/state"

cv_start_emulator --seed empty --state "$state" || exit 1
base=$cv_base
port=${base##*:}
drive() { python3 "$here/drive_side.py" "$base" "$settings" "$@"; }
# TENTHS COMMAND...: true once COMMAND succeeds, trying every tenth of a second.
within() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
fault() { curl -s -X POST -d "$1" "$base/_admin/faults" >/dev/null; }
no_faults() { curl -s -X DELETE "$base/_admin/faults" >/dev/null; }
holding=(-o write_back_delay=30,poll_interval=0)

# NAME LINES COMMAND: runs COMMAND in the mount's folder NAME with its output in
# $work/NAME.log and kills the mount (kill -9) once the log has LINES lines: the
# command is then in the middle of its work. Waits for the command to end (its
# calls fail once the mount is gone), then mounts again and sends the queue.
killed_during() {
    local name=$1 lines=$2 job
    shift 2
    mkdir -p "$mnt/$name"
    (cd "$mnt/$name" && exec bash -c "$1") >"$work/$name.log" 2>&1 &
    job=$!
    within 600 bash -c "[ \$(wc -l <'$work/$name.log') -ge $lines ]" || echo "$name: the log stayed short"
    # shellcheck disable=SC2086 # one word per pid
    kill -9 $cv_mount_pids
    cv_wait_mount_ended 50
    wait "$job"
    fusermount3 -u "$mnt" 2>/dev/null
    cv_mount "${holding[@]}" || exit 1
    cv_sync
}
# The files of the drive's folder NAME, as "PATH SIZE MD5 MODE" lines.
drive_tree() { drive tree "$1" >"$work/$1.drive"; }
# SOURCE_FOLDER FOLDER_ON_DRIVE NAMES_FILE: each path named in NAMES_FILE (relative
# to both folders) is on the drive with the source's bytes.
all_whole() {
    drive local-tree "$1" >"$work/source.lines"
    drive tree "$2" >"$work/drive.lines"
    local name missing=0
    while IFS= read -r name; do
        grep -qxF -- "$(grep -F -- "$name " "$work/source.lines" | head -1)" "$work/drive.lines" ||
            { echo "not whole on the drive: $name"; missing=1; }
    done <"$3"
    [ "$missing" = 0 ] && [ -s "$3" ]
}

mkdir -p "$work/src/tree/deep/er"
for i in $(seq 1 300); do head -c $((i * 37 % 9000 + 1)) /dev/urandom >"$work/src/tree/f$i"; done
for i in 1 2 3; do echo "deep $i" >"$work/src/tree/deep/er/d$i"; done
tar cf "$work/tree.tar" -C "$work/src" tree
cv_mount "${holding[@]}" || exit 1

# --- tar x: every member before the one it was writing is on the drive ---
killed_during tarx 60 "tar xvf '$work/tree.tar'"
# tar names a member before writing it; the names before its first error, less
# the last, were written and closed.
awk '/^tar: /{exit} /\/f[0-9]+$/{print}' "$work/tarx.log" | sed '$d' >"$work/tarx.done"
check "tar x: each member closed before the kill is whole on the drive" \
    all_whole "$work/src" tarx "$work/tarx.done"

# --- git commit in a loop: every commit made is in the repository ---
git init -q "$work/repo" && (cd "$work/repo" && echo 0 >n && git add n &&
    git -c user.name=t -c user.email=t@example.invalid commit -qm c0)
mkdir -p "$mnt/gitc" && git clone -q "$work/repo" "$mnt/gitc/repo"
cv_sync
killed_during gitc 8 'cd repo && for i in $(seq 1 200); do echo $i >>n &&
    git -c user.name=t -c user.email=t@example.invalid commit -qam "c$i" && echo "made c$i"; done'
last=$(grep -o 'made c[0-9]*' "$work/gitc.log" | tail -1 | cut -c6-)
check "git: the repository is sound after the kill" git -C "$mnt/gitc/repo" fsck --no-progress
check "git: the last commit made before the kill is there" bash -c "
    git -C '$mnt/gitc/repo' log --format=%s | grep -qx '$last'"
check "git: the drive holds what the mount shows" bash -c "
    cd '$here' && diff <(python3 drive_side.py '$base' '$settings' tree gitc) \
        <(python3 drive_side.py '$base' '$settings' local-tree '$mnt/gitc')"

# --- sqlite3, one transaction a process: every commit is on the drive ---
mkdir -p "$mnt/sql"
sqlite3 "$mnt/sql/db" "create table t(x integer);"
killed_during sql 30 'for i in $(seq 1 2000); do sqlite3 db "insert into t values($i);" && echo "committed $i"; done'
last=$(grep -o 'committed [0-9]*' "$work/sql.log" | tail -1 | cut -d' ' -f2)
check "sqlite3: the database is sound" bash -c "[ \"\$(sqlite3 '$mnt/sql/db' 'pragma integrity_check')\" = ok ]"
check "sqlite3: every committed row is there" bash -c "
    [ \"\$(sqlite3 '$mnt/sql/db' 'select count(*) = max(x) and max(x) >= $last from t')\" = 1 ]"
check "sqlite3: the drive holds that database" bash -c "
    cd '$here' && python3 drive_side.py '$base' '$settings' tree sql |
        grep -qx \"db \$(stat -c %s '$mnt/sql/db') \$(md5sum <'$mnt/sql/db' | cut -d' ' -f1) -\""

# --- rsync -a: once again after the kill completes it, a third run sends nothing ---
killed_during rs 40 "rsync -av '$work/src/tree' ."
rsync -a "$work/src/tree" "$mnt/rs/"
cv_sync
# The temporary file rsync was writing at the kill stays, as on a local disk.
check "rsync -a: the copy ends whole after the kill" bash -c "
    cd '$here' && diff <(python3 drive_side.py '$base' '$settings' local-tree '$work/src') \
        <(python3 drive_side.py '$base' '$settings' tree rs | grep -Ev '^tree/\.f[0-9]+\.[[:alnum:]]{6} ')"
drive forget-requests
check "rsync -a: another run finds nothing to send" bash -c "[ -z \"\$(rsync -ai '$work/src/tree' '$mnt/rs/')\" ]"
cv_sync
check "rsync -a: and sends nothing to the drive" bash -c "cd '$here' && ! python3 drive_side.py '$base' '$settings' requested /upload/"

# --- cp -a: copied files keep bytes, dates and modes ---
touch -d '2001-02-03 04:05:06' "$work/src/tree"/f1*
chmod +x "$work/src/tree"/f2*
killed_during cpa 60 "cp -av '$work/src/tree' ."
# cp -v names a file before it copies it, and sets its date and mode before
# naming the next: the names before its first error, less the last, are done.
awk '/^cp: /{exit} {print}' "$work/cpa.log" | sed -n "s|^'$work/src/\(tree/f[0-9]*\)' -> .*|\1|p" |
    sed '$d' >"$work/cpa.done"
check "cp -a: each file copied before the kill is whole, with its mode" \
    all_whole "$work/src" cpa "$work/cpa.done"
check "cp -a: and with its date" bash -c "
    for f in \$(grep '/f1' '$work/cpa.done'); do
        [ \"\$(stat -c %Y '$mnt/cpa/'\$f)\" = \"\$(stat -c %Y '$work/src/'\$f)\" ] || exit 1; done"

# --- vim -es edits, dd conv=notrunc patches and >> from two shells, killed together ---
mkdir -p "$mnt/edits"
printf 'top\n' >"$mnt/edits/v.txt"
head -c 300000 /dev/zero >"$mnt/edits/patched.bin"
: >"$mnt/edits/both.txt"
cv_sync
killed_during edits 40 '
    for i in $(seq 1 500); do vim -es -u NONE -c "call append(\"\$\", \"line $i\")" -c wq v.txt && echo "vim $i"; done &
    for i in $(seq 1 500); do printf "%06d" $i | dd of=patched.bin bs=6 seek=$((i * 97)) conv=notrunc status=none && echo "dd $i"; done &
    for i in $(seq 1 5000); do echo "a$i" >>both.txt && echo "a $i"; done &
    for i in $(seq 1 5000); do echo "b$i" >>both.txt && echo "b $i"; done &
    wait'
n_vim=$(grep -c '^vim ' "$work/edits.log")
n_dd=$(grep -c '^dd ' "$work/edits.log")
drive_tree edits
check "vim: every saved edit is on the drive" bash -c "
    { echo top; seq 1 $n_vim | sed 's/^/line /'; } >'$work/v.want'
    head -n $((n_vim + 1)) '$mnt/edits/v.txt' | cmp - '$work/v.want' &&
    grep -q \"^v.txt \$(stat -c %s '$mnt/edits/v.txt') \$(md5sum <'$mnt/edits/v.txt' | cut -d' ' -f1) \" '$work/edits.drive'"
check "dd conv=notrunc: every patch made is there, the size kept" bash -c "
    [ \$(stat -c %s '$mnt/edits/patched.bin') = 300000 ] &&
    for i in \$(seq 1 $n_dd); do
        [ \"\$(dd if='$mnt/edits/patched.bin' bs=6 skip=\$((i * 97)) count=1 status=none)\" = \"\$(printf %06d \$i)\" ] || exit 1
    done &&
    grep -q \"^patched.bin 300000 \$(md5sum <'$mnt/edits/patched.bin' | cut -d' ' -f1) \" '$work/edits.drive'"
check ">> from two shells: every line appended is there once" bash -c "
    for s in a b; do
        for i in \$(grep \"^\$s \" '$work/edits.log' | cut -d' ' -f2); do echo \$s\$i; done
    done | sort >'$work/both.want'
    sort '$mnt/edits/both.txt' | comm -13 - '$work/both.want' | grep -q . && exit 1
    [ -z \"\$(sort '$mnt/edits/both.txt' | uniq -d)\" ] &&
    grep -q \"^both.txt \$(stat -c %s '$mnt/edits/both.txt') \$(md5sum <'$mnt/edits/both.txt' | cut -d' ' -f1) \" '$work/edits.drive'"

# --- a folder moved while a file in it is open, then the kill ---
cv_unmount || exit 1
cv_mount "${holding[@]}" || exit 1
mkdir -p "$mnt/open/in"
exec 7>"$mnt/open/in/log.txt"
echo first >&7
mv "$mnt/open" "$mnt/moved"
echo second >&7
exec 7>&-
truncate -s 3 "$mnt/rs/tree/f300"
killed_during none 0 'true'
check "a file closed in a folder moved while it was open is there, in its new place" bash -c "
    cd '$here' && python3 drive_side.py '$base' '$settings' tree moved |
        grep -qx \"in/log.txt 13 \$(printf 'first\\nsecond\\n' | md5sum | cut -d' ' -f1) -\""
check "a truncate before the kill reaches the drive" bash -c "
    cd '$here' && python3 drive_side.py '$base' '$settings' tree rs | grep -q '^tree/f300 3 '"

# --- a file larger than the cache, killed during its resumable upload ---
cv_unmount || exit 1
big=(-o cache_max_size=1M,resumable_threshold=1M,upload_chunk_size=256K,write_back_delay=0)
cv_mount "${big[@]}" || exit 1
head -c $((6 << 20)) /dev/urandom >"$work/big.bin"
fault '{"path": "/upload/*", "kind": "stall", "stallMs": 200, "times": 0}'
cp "$work/big.bin" "$mnt/big.bin"
within 300 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q 'big.bin: [1-9].* of 6.0 MiB sent'" ||
    echo "the upload did not start"
# shellcheck disable=SC2086
kill -9 $cv_mount_pids
cv_wait_mount_ended 50
fusermount3 -u "$mnt" 2>/dev/null
no_faults
check "nothing of the big file is on the drive yet" bash -c "
    cd '$here' && ! python3 drive_side.py '$base' '$settings' tree '' | grep -q '^big.bin '"
cv_mount "${big[@]}" || exit 1
cv_sync
check "the next mount ends the big upload, whole" bash -c "
    cd '$here' && python3 drive_side.py '$base' '$settings' tree '' |
        grep -qx \"big.bin $((6 << 20)) \$(md5sum <'$work/big.bin' | cut -d' ' -f1) -\""
check "and it reads back whole through a cache smaller than it" cmp "$work/big.bin" "$mnt/big.bin"

# --- the server killed in the middle of a copy, started again on its port ---
# Files only: a new folder needs the server.
mkdir -p "$work/flat/files" "$mnt/during"
cp "$work/src/tree"/f* "$work/flat/files/"
fault '{"path": "/upload/*", "kind": "stall", "stallMs": 100, "times": 0}'
cp -r "$work/flat/files" "$mnt/during/" &
copy=$!
within 300 bash -c "'$cv_build/cirrusvol' status '$mnt' | grep -q 'running'" || echo "no upload ran"
kill -9 "$cv_emulator_pid"
wait "$cv_emulator_pid" 2>/dev/null
wait "$copy"
check "cp finishes while the server is gone" test "$?" = 0
cv_start_emulator --seed empty --state "$state" --listen "127.0.0.1:$port" || exit 1
check "once the server is back every file copied reaches it, whole" within 1200 bash -c "
    '$cv_build/cirrusvol' sync '$mnt' && cd '$here' &&
    diff <(python3 drive_side.py '$base' '$settings' local-tree '$work/flat') \
         <(python3 drive_side.py '$base' '$settings' tree during)"
cv_report
