#!/usr/bin/env bash
# End-to-end: `cirrusvol dos` against the emulator, as a person with AmigaOS
# experience drives it: calls on standard input, one line out per call (and
# nothing else on standard output), then what the drive holds afterwards.
# Usage: dos_e2e.sh BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
cv_setup "${1:?build folder}" dos
work=$cv_work; settings=$cv_settings
cv_start_emulator || exit 1
base=$cv_base

# The calls on standard input; standard output to $work/stdout, standard error
# to $work/stderr; the exit status is the command's.
dos() {
    "$cv_build/cirrusvol" dos --settings "$settings" "$@" >"$work/stdout" 2>"$work/stderr"
}
# CALLS EXPECTED: the command succeeds and prints exactly EXPECTED, where DATE
# stands for a date of this decade (a date set by the calls shows as itself).
transcript() {
    dos <<<"$1" || { echo "status $?"; cat "$work/stderr"; return 1; }
    diff <(printf '%s\n' "$2") \
        <(sed -E 's/ 20[2-9][0-9]-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$/ DATE/' "$work/stdout") ||
        { cat "$work/stderr"; return 1; }
}
# TITLE FIELD: FIELD of the live files titled TITLE on the drive, one a line.
drive() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
title, field = sys.argv[1], sys.argv[2]
for f in json.load(sys.stdin)["files"]:
    if f["title"] == title and not f["trashed"]: print(f[field])' "$@"
}
# TITLE TEXT: the drive holds exactly one live file titled TITLE, of content TEXT.
holds() {
    local md5
    md5=$(printf '%s' "$2" | md5sum | cut -d' ' -f1)
    [ "$(drive "$1" md5)" = "$md5" ] || { echo "$1: md5 $(drive "$1" md5), size $(drive "$1" size)"; return 1; }
}

writes_a_file() {
    transcript 'Open precious NEWFILE
Write F1 0123456789
Close F1' 'Open -> F1 0
Write -> 10 0
Close -> -1 0' && holds precious 0123456789
}
cv_check "a file written through DOS calls is on the drive" writes_a_file

exclusive_lock_excludes() {
    transcript 'Lock precious EXCLUSIVE
Open precious NEWFILE
Open precious OLDFILE
Lock precious SHARED
UnLock L1
UnLock L1
Open precious OLDFILE
Read F1 4
Close F1' 'Lock -> L1 0
Open -> 0 202
Open -> 0 202
Lock -> 0 202
UnLock -> -1 0
UnLock -> 0 211
Open -> F1 0
Read -> 4 0 "0123"
Close -> -1 0' && holds precious 0123456789
}
cv_check "an exclusive lock keeps NEWFILE from emptying the file; a second UnLock is refused" \
    exclusive_lock_excludes

seeks_fail_honestly() {
    transcript 'Open precious READWRITE
Seek F1 100 BEGINNING
Write F1 AB
Seek F1 -1 BEGINNING
Seek F1 0 END
Read F1 3
Close F1
Open empty NEWFILE
Seek F2 0 END
Seek F2 0 BEGINNING
Close F2' 'Open -> F1 0
Seek -> -1 219
Write -> 2 0
Seek -> -1 219
Seek -> 2 0
Read -> 0 0 ""
Close -> -1 0
Open -> F2 0
Seek -> 0 0
Seek -> 0 0
Close -> -1 0' && holds precious AB23456789 && holds empty ""
}
cv_check "a seek past the end fails with 219 and the write lands where the file stood" \
    seeks_fail_honestly

folders_and_examine() {
    transcript 'CreateDir Sub
UnLock L1
Lock Sub SHARED
CurrentDir L2
Open "in sub" NEWFILE
Write F1 "line one\n"
Close F1
SetFileDate "in sub" 2001-02-03T04:05:06
Lock :precious SHARED
Examine L3
Lock "in sub" SHARED
ParentDir L4
Examine L5
ExNext L5
ExNext L5
CurrentDir 0
Lock "in sub" SHARED' 'CreateDir -> L1 0
UnLock -> -1 0
Lock -> L2 0
CurrentDir -> 0 0
Open -> F1 0
Write -> 9 0
Close -> -1 0
SetFileDate -> -1 0
Lock -> L3 0
Examine -> -1 0 "precious" 10 file DATE
Lock -> L4 0
ParentDir -> L5 0
Examine -> -1 0 "Sub" 0 dir DATE
ExNext -> -1 0 "in sub" 9 file 2001-02-03T04:05:06
ExNext -> 0 232
CurrentDir -> L2 232
Lock -> 0 205' &&
        [ "$(drive "in sub" parent)" = "$(drive Sub id)" ] && holds "in sub" $'line one\n'
}
cv_check "folders, paths from the root, Examine with its name, size, type and date" \
    folders_and_examine

bad_lines_go_to_stderr() {
    local status=0
    dos <<<'Frobnicate x
Lock precious SHARED
UnLock L9
Read F1 3
Lock "open quote SHARED
Lock precious WIDE
Examine 0' || status=$?
    [ "$status" = 1 ] || { echo "status $status, expected 1"; return 1; }
    diff <(printf '%s\n' 'Lock -> L1 0' 'Examine -> -1 0 "GoogleDrive" 0 root '*) \
        <(sed 's/root .*/root */' "$work/stdout") || return 1
    grep -q "line 1: unknown call 'Frobnicate'" "$work/stderr" &&
        grep -q "line 3: 'L9' names no lock made here (L1..L1)" "$work/stderr" &&
        grep -q "line 4: 'F1' names no open file" "$work/stderr" &&
        grep -q "line 5: a quoted word has no closing quote" "$work/stderr" &&
        grep -q "line 6: 'WIDE' is not SHARED|EXCLUSIVE" "$work/stderr"
}
cv_check "a line that is no call is told on standard error, standard output keeps the calls" \
    bad_lines_go_to_stderr

no_sign_in_is_said() {
    mkdir -p "$work/empty" && cp "$settings/cirrusvol.conf" "$work/empty/"
    local status=0
    "$cv_build/cirrusvol" dos --settings "$work/empty" </dev/null >"$work/stdout" 2>"$work/stderr" ||
        status=$?
    [ "$status" = 1 ] && [ ! -s "$work/stdout" ] && grep -q "no client code found" "$work/stderr"
}
cv_check "without a sign-in the console says so and runs nothing" no_sign_in_is_said

cv_report
