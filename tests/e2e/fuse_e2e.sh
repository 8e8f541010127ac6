#!/usr/bin/env bash
# End-to-end: real programs on a real FUSE mount against the emulator.
# Usage: fuse_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" e2e
build=$cv_build; work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
check() { cv_check "$@"; }

cv_start_emulator --seed demo || exit 1
base=$cv_base
echo "export_preferences = txt, csv" >> "$settings/cirrusvol.conf"
# A failure that lasts is reported after about 4 s of retries, not 2 minutes.
echo "retry_seconds = 5" >> "$settings/cirrusvol.conf"

cp "$settings/google_drive_client_code" "$work/first.code"

check "mount returns once the volume is usable" cv_mount --log-level debug
check "ls -l lists the root with every kind of name" bash -c "
    ls -l '$mnt' > '$work/ls' &&
    grep -q 'Readme.txt' '$work/ls' && grep -q 'Žluťoučký kůň.txt' '$work/ls' &&
    grep -q 'Notes: draft.txt' '$work/ls' && grep -q 'AC∕DC live.txt' '$work/ls' && grep -q '^d.* Documents$' '$work/ls'"
check "stat reports sizes" bash -c "[ \$(stat -c %s '$mnt/big.bin') = 5243003 ] && [ \$(stat -c %s '$mnt/Empty file.txt') = 0 ]"
check "find walks every folder" bash -c "[ \$(find '$mnt' | wc -l) -ge 60 ] && [ \$(find '$mnt/Forty' -type f | wc -l) = 40 ]"
check "du adds up" bash -c "du -s '$mnt/Photos' | awk '{exit !(\$1 > 300)}'"
check "cat reads a file" bash -c "cat '$mnt/Readme.txt' | grep -q 'Welcome to the cirrusvol demo drive.'"
check "names with non-ASCII letters read" bash -c "grep -q 'Příliš' '$mnt/Žluťoučký kůň.txt'"
for size in 0 1 65535 65536 65537 3145735; do
    head -c "$size" /dev/urandom > "$work/in-$size"
    check "cp in and out, cmp ($size bytes)" bash -c "
        cp '$work/in-$size' '$mnt/in-$size' && cmp '$work/in-$size' '$mnt/in-$size' &&
        cp '$mnt/in-$size' '$work/out-$size' && cmp '$work/in-$size' '$work/out-$size'"
done
check "mkdir -p" mkdir -p "$mnt/deep/er/est"
check "mv within a folder" bash -c "mv '$mnt/in-1' '$mnt/one' && [ -f '$mnt/one' ] && [ ! -e '$mnt/in-1' ]"
check "mv across folders" bash -c "mv '$mnt/one' '$mnt/deep/er/' && cmp '$work/in-1' '$mnt/deep/er/one'"
check "rm" bash -c "rm '$mnt/deep/er/one' && [ ! -e '$mnt/deep/er/one' ]"
check "rmdir of a non-empty folder is refused" bash -c "! rmdir '$mnt/deep' 2>'$work/err' && grep -q 'Directory not empty' '$work/err'"
check "cp onto an existing file replaces its content" bash -c "
    cp '$work/in-65536' '$mnt/Readme.txt' && cmp '$work/in-65536' '$mnt/Readme.txt'"
check "df shows the quota" bash -c "df -h '$mnt' | grep -q ' 15G '"
mkdir -p "$work/tree/a/b" && echo one > "$work/tree/a/one" && head -c 70000 /dev/urandom > "$work/tree/a/b/two" && : > "$work/tree/empty"
tar -C "$work" -cf "$work/tree.tar" tree
check "tar -x into the mount, diff -r against the source" bash -c "tar -C '$mnt' -xf '$work/tree.tar' && diff -r '$work/tree' '$mnt/tree'"
check "a document reads in its kind's format, without a requester" bash -c "
    grep -q '1. Mount the drive.' '$mnt/Documents/Project plan.docx' && ! grep -q 'requester \"Export file\"' '$settings/cirrusvol.log'"
cv_fault '{"path": "/upload/*", "status": 500, "times": 0}'
check "a failed upload makes dd conv=fsync fail" bash -c "
    ! dd if='$work/in-65536' of='$mnt/fails.bin' conv=fsync status=none 2>/dev/null"
cv_no_faults
check "unmount leaves no process behind" cv_unmount
echo "redirect_uri = http://127.0.0.1:$(cv_free_port)/" >> "$settings/cirrusvol.conf"
"$build/cirrusvol" login --settings "$settings" > "$work/login.out" 2>&1 &
login_pid=$!
cv_track "$login_pid"
for _ in $(seq 100); do grep -q "Waiting for the browser" "$work/login.out" && break; sleep 0.05; done
consent=$(grep -m1 -o 'http[^ ]*/o/oauth2/auth?[^ ]*' "$work/login.out")
curl -s -L "$consent" > "$work/browser.out"
wait "$login_pid"; login_status=$?
check "login takes the code from the loopback redirect and stores the tokens at once" bash -c "
    grep -q 'Signed in to cirrusvol' '$work/browser.out' && [ $login_status = 0 ] &&
    [ -s '$settings/google_drive_client_code' ] && [ -s '$settings/google_drive_access_token' ] &&
    [ -s '$settings/google_drive_refresh_token' ]"
signs_in_with_new_code() {
    cv_mount && ls "$mnt" | grep -q Readme.txt && cv_unmount
}
check "the new code signs in" signs_in_with_new_code
refused_sign_in_fails_mount() {
    rm -f "$settings/google_drive_access_token" "$settings/google_drive_refresh_token" &&
        echo used-code > "$settings/google_drive_client_code" &&
        ! cv_mount 2>"$work/err" && grep -q 'could not be mounted' "$work/err"
}
check "mount fails with a reason when sign-in fails" refused_sign_in_fails_mount
check "no token, secret or code in the log at any level, nor in any output" python3 \
    "$(dirname "${BASH_SOURCE[0]}")/log_secrets.py" "$base" "$settings" \
    --secret-file "$work/first.code" "$settings/cirrusvol.log" "$work/login.out" "$work/err"

cv_report
