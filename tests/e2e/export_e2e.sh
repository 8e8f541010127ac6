#!/usr/bin/env bash
# End-to-end: exports of documents go to disk. A large export reads whole with
# the mount's peak memory growing far less than its size; it is kept in the content cache
# and read again, and after a remount, with no export; without a cache it is
# spooled in the cache folder while open and gone after; an endless export
# stops at the default export_max_size, and a long one at a cap that is set,
# each with "File too large", one log line naming the cap, small memory and
# nothing left in the cache folder.
# Usage: export_e2e.sh BUILD_DIR
set -uo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cv_setup "${1:?build folder}" export
# Under AddressSanitizer freed memory stays resident in its quarantine (256 MiB
# by default), which would hide what the peaks below measure.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
work=$cv_work; mnt=$cv_mnt
check() { cv_check "$@"; }
cache="$XDG_CACHE_HOME/cirrusvol"
size=$((512 << 20))

cv_start_emulator --seed demo || exit 1
base=$cv_base
memo=$(curl -sf "$base/_admin/state" | python3 -c '
import json, sys
print(next(f["id"] for f in json.load(sys.stdin)["files"] if f["title"] == "Memo"))') ||
    { echo "no Memo in the demo drive"; exit 1; }
curl -sf -X PUT "$base/_admin/files/$memo/export-size" --data-binary "{\"bytes\": $size}" ||
    { echo "the export size was not set"; exit 1; }
# What the export holds: the memo's text, then the emulator's filler line.
python3 - "$work/expected" "$size" <<'EOF'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head = b"A short memo with a single export format.\n"
filler = b"filler of a large export\n"
with open(path, "wb") as out:
    out.write(head)
    at = len(head)
    line = filler * 40000
    while at < size:
        start = at % len(filler)
        piece = (line[start:] + line[:start])[: min(len(line), size - at)]
        out.write(piece)
        at += len(piece)
EOF
exports() { # downloads of exports since the log was cleared
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["path"].startswith("/feeds/download/")))'
}
export_size() { curl -sf -X PUT "$base/_admin/files/$memo/export-size" --data-binary "$1"; }
# The mount's resident memory now, and its peak so far, in KiB.
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$cv_mount_pids/status"; }
peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$cv_mount_pids/status"; }
files_in() { find "$1" -type f ! -name .lock 2>/dev/null | wc -l; }

# --- with the content cache ---
cv_mount -o cache_max_size=2G || exit 1
before=$(rss_kib)
check "a large export reads whole" cmp "$work/expected" "$mnt/Memo.txt"
grew=$(($(peak_kib) - before))
check "the mount's peak memory grows far less than the export's size ($((grew >> 10)) MiB of $((size >> 20)) MiB)" \
    test "$grew" -lt $(((size >> 10) / 8))
check "the export is kept in the content cache, not in exports/" \
    test "$(files_in "$cache/exports")" -eq 0 -a "$(files_in "$cache/content")" -eq 2
cv_forget_requests
check "read again: the same bytes" cmp "$work/expected" "$mnt/Memo.txt"
check "read again: no export" test "$(exports)" -eq 0
cv_unmount || exit 1
cv_mount -o cache_max_size=2G || exit 1
check "after a remount: the same bytes" cmp "$work/expected" "$mnt/Memo.txt"
check "after a remount: no export" test "$(exports)" -eq 0
cv_unmount || exit 1

# --- without it ---
cv_mount -o cache_max_size=0 || exit 1
spooled_while_open() {
    local held
    exec 3<"$mnt/Memo.txt" || return 1
    held=$(find "$cache/exports" -type f -size "$((size >> 10))k" | wc -l)
    head -c 100 <&3 | cmp - <(head -c 100 "$work/expected") || return 1
    exec 3<&-
    [ "$held" -eq 1 ] || return 1
    # The release reaches the mount after close returns.
    for _ in $(seq 50); do
        [ "$(files_in "$cache/exports")" -eq 0 ] && return 0
        sleep 0.1
    done
    return 1
}
check "without a cache: spooled in exports/ while open, gone after" spooled_while_open
cv_unmount || exit 1

# --- past export_max_size: an endless export at the default cap, a long one at a set cap ---
too_large() {
    ! cat "$mnt/Memo.txt" >/dev/null 2>"$work/bound.err" && grep -q "File too large" "$work/bound.err"
}
for case in "endless|{\"endless\": true}|1073741824|" \
    "long|{\"bytes\": $size}|67108864|-o export_max_size=64M"; do
    IFS='|' read -r name body cap option <<<"$case"
    rm -rf "$cache/content"
    : >"$work/bound.log"
    export_size "$body" || { echo "the export size was not set"; exit 1; }
    # shellcheck disable=SC2086 # option is a word or none
    cv_mount $option --log "$work/bound.log" || exit 1
    before=$(rss_kib)
    check "$name export past export_max_size: File too large" too_large
    grew=$(($(peak_kib) - before))
    check "$name export: one log line names the cap, no other about the request" \
        test "$(grep -c "larger than export_max_size ($cap bytes)" "$work/bound.log")" -eq 1 \
        -a "$(grep -c "/feeds/download/" "$work/bound.log")" -eq 0
    check "$name export: the mount's peak memory grows little ($((grew >> 10)) MiB)" \
        test "$grew" -lt $((32 << 10))
    check "$name export: nothing of it stays in the cache folder" \
        test "$(files_in "$cache/exports")" -eq 0 -a "$(files_in "$cache/content")" -eq 0
    cv_unmount || exit 1
done

cv_report
