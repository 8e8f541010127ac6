#!/usr/bin/env bash
# End-to-end: a drive that serves entries the volume cannot use, through a real
# FUSE mount. Each such entry (a size that is negative, no number or too large,
# a zero byte in its title), listed or brought by the change feed, is left out
# of view and named once in the log with its id and what is wrong; the others
# show, an empty title as "(untitled)" and a '/' as a look-alike. A file whose
# listed size its download does not hold fails to read with EIO (not ESTALE),
# every time, named once in the log. The drive keeps everything as it was.
# Usage: hostile_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" hostile
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }
log="$cv_settings/cirrusvol.log"

cv_start_emulator --seed empty || exit 1
cv_second_client || exit 1
# NAME MEMBERS: stages MEMBERS (JSON) over the resource of the file NAME made by mk.
declare -A ids
mk() { ids[$1]=$(cv_create_file "$1" "${2:-root}" "content of $1") || exit 1; }
stage() { curl -sf -X PATCH -d "$2" "$cv_base/_admin/files/${ids[$1]}" >/dev/null || exit 1; }
# The drive's content of the file NAME, as the second client reads it.
content() { cv_api GET "/drive/v2/files/${ids[$1]}?alt=media"; }
# NAME WHY COUNT: the log names the entry NAME with WHY exactly COUNT times, as
# warnings.
named() {
    local n
    n=$(grep -F "entry ${ids[$1]} " "$log" | grep -F " WARN " | grep -cF -- "$2")
    [ "$n" = "$3" ] || { echo "named $n times:"; grep -F "${ids[$1]}" "$log"; return 1; }
}

bad=(negative nonumber huge zerobyte)
members=('{"fileSize": "-5"}' '{"fileSize": "12abc"}' '{"fileSize": "99999999999999999999"}'
    '{"title": "a\u0000b.txt"}')
whys=('its fileSize "-5" is negative' 'its fileSize "12abc" is no whole number'
    'its fileSize "99999999999999999999" is beyond' 'its title holds a zero byte')
later=$(cv_api POST /drive/v2/files '{"title": "Later", "mimeType": "application/vnd.google-apps.folder"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])') || exit 1
for i in "${!bad[@]}"; do
    mk "${bad[$i]}.txt"; stage "${bad[$i]}.txt" "${members[$i]}"
    mk "later-${bad[$i]}.txt" "$later"
done
mk untitled.txt; stage untitled.txt '{"title": ""}'
mk slash.txt; stage slash.txt '{"title": "AC/DC.txt"}'
mk bigger.txt; stage bigger.txt '{"fileSize": "1000"}'
mk smaller.txt; stage smaller.txt '{"fileSize": "3"}'
mk good.txt

cv_forget_requests
cv_mount -o poll_interval=1 || exit 1
ls "$mnt" >"$work/root.txt"; ls "$mnt" >/dev/null; ls "$mnt/Later" >/dev/null
check "the usable entries show, an empty title as (untitled), a '/' as a look-alike" \
    diff <(printf '%s\n' "(untitled)" "AC∕DC.txt" Later "Shared drives" "Shared with me" \
        bigger.txt good.txt smaller.txt) "$work/root.txt"
check "the untitled file reads" grep -qx "content of untitled.txt" "$mnt/(untitled)"

# The same faults brought by the change feed to files already shown, and again
# to those left out already.
for i in "${!bad[@]}"; do
    stage "later-${bad[$i]}.txt" "${members[$i]}"
    stage "${bad[$i]}.txt" "${members[$i]}"
done
cv_feed_caught_up || exit 1
for i in "${!bad[@]}"; do
    name=${bad[$i]}.txt
    check "$name is named once, by id and reason, though listed and changed again" \
        named "$name" "an entry of a listing is left out: entry ${ids[$name]} " 1
    check "  with what is wrong with it" named "$name" "${whys[$i]}" 1
done
ls "$mnt/Later" >"$work/later.txt"
for i in "${!bad[@]}"; do
    name=later-${bad[$i]}.txt
    check "$name goes from view once a change makes it unusable" bash -c "! grep -qx '$name' '$work/later.txt'"
    check "  named once, with what is wrong" named "$name" "${whys[$i]}" 1
done

# --- a listed size that the download does not hold ---
for name in bigger.txt smaller.txt; do
    check "cat of $name fails with EIO, not ESTALE" bash -c "
        ! cat '$mnt/$name' >/dev/null 2>'$work/err' && grep -q 'Input/output error' '$work/err'"
    check "  and again at the next open" bash -c "
        ! cat '$mnt/$name' >/dev/null 2>'$work/err' && grep -q 'Input/output error' '$work/err'"
    check "  the log names it once, with its listed size" bash -c "
        [ \$(grep -c \"'$name' (entry ${ids[$name]}) cannot be read: the drive lists it at\" '$log') = 1 ]"
done

kept() {
    local name
    for name in "${!ids[@]}"; do
        [ "$(content "$name")" = "content of $name" ] || { echo "$name changed"; return 1; }
    done
}
check "the drive keeps every file's content" kept
# The mount's requests (the log was emptied before it): none changes a file.
check "the mount changed nothing on the drive" bash -c "
    curl -s '$cv_base/_admin/requests' | python3 -c '
import json, sys
sys.exit(any(r[\"method\"] in (\"POST\", \"PUT\", \"PATCH\", \"DELETE\") and
             r[\"path\"].startswith((\"/drive/\", \"/upload/\")) for r in json.load(sys.stdin)))'"

cv_unmount || echo "FAIL unmount"
cv_report
