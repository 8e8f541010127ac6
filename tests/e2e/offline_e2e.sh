#!/usr/bin/env bash
# End-to-end: a mount that answers what it knows while the drive is slow, failing
# or gone. The server is killed and started again on its port with its state; the
# change feed fails; the sign-in is refused and given again with `cirrusvol login`. Each time: what the drive holds, and
# the log's one line each way.
# Usage: offline_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" offline
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings
check() { cv_check "$@"; }
log="$settings/cirrusvol.log"
state="$work/state"

cv_start_emulator --seed demo --state "$state" || exit 1
base=$cv_base
port=${base##*:}
cv_mount -o poll_interval=1 || exit 1
ls "$mnt/Photos" >/dev/null && cat "$mnt/Readme.txt" >"$work/readme" || exit 1
# COUNT TEXT: the log holds TEXT on exactly COUNT lines.
logged() { [ "$(grep -cF -- "$2" "$log")" = "$1" ]; }
# A call that would wait for the network fails the check instead of hanging it.
answers() { timeout 5 "$@" >/dev/null; }
fails_with() { # TEXT COMMAND...: fails within 20 s saying TEXT
    local text=$1
    shift
    ! timeout 20 "$@" >/dev/null 2>"$work/err" && grep -q "$text" "$work/err"
}

# --- the server gone ---
cv_kill_emulator || exit 1
check "ls of a listed folder answers while the server is gone" answers ls -l "$mnt/Photos"
check "stat of a listed file answers" answers stat "$mnt/Readme.txt"
check "df answers" answers df "$mnt"
check "stat and cd of a folder seen in its parent's listing, never listed itself, answer" \
    answers sh -c "stat '$mnt/Documents' && cd '$mnt/Documents'"
check "a folder never listed fails with EIO, not a wait" fails_with "Input/output error" ls "$mnt/Documents"
check "content never read fails with EIO" fails_with "Input/output error" cat "$mnt/Photos/holiday.jpg"
check "ls of the listed folder still answers after those" answers ls "$mnt/Photos"
check "the log says once that the drive cannot be reached" logged 1 "the drive cannot be reached"

# --- back on the same port with the same state: no remount ---
cv_start_emulator --seed demo --state "$state" --listen "127.0.0.1:$port" || exit 1
check "the mount works again by itself" cv_within 300 ls "$mnt/Documents"
check "and reads content from the drive" bash -c "cat '$mnt/Photos/holiday.jpg' | wc -c | grep -qx $((300 * 1024 + 17))"
check "the log says once that it is back" logged 1 "the drive can be reached again"

# --- the change feed failing ---
cv_fault '{"path": "/drive/v2/changes*", "method": "GET", "kind": "status", "status": 500, "times": 0}'
sleep 3
check "stat answers while the feed fails" answers stat "$mnt/Readme.txt"
check "ls answers while the feed fails" answers ls -l "$mnt/Photos"
check "cat of content already read answers while the feed fails" answers cat "$mnt/Readme.txt"
check "the log says once that the feed fails" logged 1 "the drive's change feed could not be read"
cv_no_faults
check "and once that it can be read again" cv_within 100 logged 1 "the drive's change feed can be read again"

# --- the sign-in refused, then a new login ---
curl -s -d "token=$(cat "$settings/google_drive_refresh_token")" "$base/o/oauth2/revoke" >/dev/null
curl -s -d "token=$(cat "$settings/google_drive_access_token")" "$base/o/oauth2/revoke" >/dev/null
check "a change fails with Permission denied" fails_with "Permission denied" mkdir "$mnt/after-login"
check "so does a folder not yet listed" fails_with "Permission denied" ls "$mnt/Documents/Reports"
check "the log says what to do, once" logged 1 'the drive refused the sign-in: run `cirrusvol login`'
check "cirrusvol status says so too" \
    sh -c "'$cv_build/cirrusvol' status '$mnt' | grep -qF 'the sign-in refused by the drive: run \`cirrusvol login\`'"
sed -i '/^redirect_uri/d' "$settings/cirrusvol.conf" # login takes a free port
login_again() {
    "$cv_build/cirrusvol" login --settings "$settings" --no-browser </dev/null >"$work/login.out" 2>&1 &
    local pid=$! consent=""
    cv_track "$pid"
    for _ in $(seq 200); do
        consent=$(grep -m1 -o 'http[^ ]*/o/oauth2/auth?[^ ]*' "$work/login.out") && break
        sleep 0.05
    done
    curl -s "$(curl -s -o /dev/null -w '%{redirect_url}' "$consent")" >/dev/null
    wait "$pid"
}
check "cirrusvol login signs in again" login_again
check "the mount takes the new sign-in without a remount" cv_within 300 mkdir "$mnt/after-login"
on_drive() { curl -s "$base/_admin/state" | grep -q '"title" *: *"after-login"'; }
check "the folder is on the drive" on_drive
check "the log says once that it is signed in again" logged 1 "signed in to the drive again"
check "and cirrusvol status no longer shows the sign-in" \
    sh -c "! '$cv_build/cirrusvol' status '$mnt' | grep -q 'the sign-in'"

cv_report
