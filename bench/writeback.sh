#!/usr/bin/env bash
# Write-back benchmarks, each mount figure against curl to the same emulator in
# the same run:
#   - FILES files of 4 KiB copied in with `cp -r` (write_back=1): the time cp
#     takes, and the time until `cirrusvol sync` returns (everything on the
#     drive), each against the raw serial uploads of the same files (one curl,
#     one connection, one multipart request a file, into a folder of its own);
#     the two sides interleaved, ROUNDS rounds at each emulated latency, the
#     median ratio with its spread (min-max);
#   - the dd loop: 20 pieces of 1 MiB appended through one descriptor, the bytes
#     uploaded against the bytes written, with write-back and without.
# Usage: bench/writeback.sh BUILD_DIR [FILES] [ROUNDS] [LATENCIES_MS...]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-wb
files=${2:-1000}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
latencies=("$@")
[ ${#latencies[@]} -gt 0 ] || latencies=(0 50)
work=$cv_work; mnt=$cv_mnt

echo "preparing $files files of 4 KiB ..." >&2
mkdir -p "$work/small"
for i in $(seq -w 1 "$files"); do head -c 4096 /dev/urandom >"$work/small/f$i"; done
head -c $((20 << 20)) /dev/urandom >"$work/pieces.src"

# EMULATOR OPTIONS...: a fresh emulator, the mount on it with MOUNT_OPTIONS,
# and curl's own token (in auth).
start() { bench_start --seed empty "$@" -- -o "$mount_options"; }
uploaded_bytes() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, sys
print(sum(r.get("bodySize", 0) for r in json.load(sys.stdin) if r["path"].startswith("/upload/")))'
}

# NAME: the raw side, the files uploaded one after another by one curl into a
# new folder NAME (made first, outside the time).
raw_uploads() {
    local parent config="$work/raw.curl" f
    parent=$(curl -s -H "$auth" -H 'Content-Type: application/json' \
        -d "{\"title\": \"$1\", \"mimeType\": \"application/vnd.google-apps.folder\"}" \
        "$base/drive/v2/files" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    : >"$config"
    for f in "$work"/small/*; do
        [ -s "$config" ] && echo next >>"$config"
        printf '%s\n' "url = \"$base/upload/drive/v2/files?uploadType=multipart\"" \
            "header = \"$auth\"" "header = \"Content-Type: multipart/related\"" \
            "form = \"metadata={\\\"title\\\": \\\"${f##*/}\\\", \\\"parents\\\": [{\\\"id\\\": \\\"$parent\\\"}]};type=application/json\"" \
            "form = \"file=@$f;type=application/octet-stream\"" "output = /dev/null" >>"$config"
    done
    local t0 t1
    t0=$(now); curl -s -K "$config"; t1=$(now)
    calc "$t1 - $t0"
}
# NAME: the mount's side, cp -r into folder NAME; "CP_SECONDS SYNCED_SECONDS".
mount_copy() {
    local t0 t1 t2
    t0=$(now)
    cp -r "$work/small" "$mnt/$1"
    t1=$(now)
    "$cv_build/cirrusvol" sync "$mnt" >/dev/null
    t2=$(now)
    echo "$(calc "$t1 - $t0") $(calc "$t2 - $t0")"
}
# The files of folder NAME the drive holds, with their bytes.
stored_files() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
files = json.load(sys.stdin)["files"]
folder = [f["id"] for f in files if f["title"] == sys.argv[1]][0]
print(sum(1 for f in files if f["parent"] == folder and f["size"] == 4096 and not f["trashed"]))' "$1"
}

rows=()
mount_options="write_back=1"
for latency in "${latencies[@]}"; do
    echo "latency $latency ms ..." >&2
    start --latency-ms "$latency"
    cp_ratios=(); sync_ratios=(); raws=(); cps=(); syncs=()
    for ((r = 1; r <= rounds; r++)); do
        # Odd rounds start with curl, even ones with the mount.
        if ((r % 2)); then
            raw=$(raw_uploads "raw$r"); read -r cp_s sync_s <<<"$(mount_copy "mnt$r")"
        else
            read -r cp_s sync_s <<<"$(mount_copy "mnt$r")"; raw=$(raw_uploads "raw$r")
        fi
        for side in "mnt$r" "raw$r"; do
            held=$(stored_files "$side")
            [ "$held" = "$files" ] || { echo "round $r: the drive holds $held of $files files in $side" >&2; exit 1; }
        done
        echo "  round $r: raw $raw s, cp $cp_s s, synced $sync_s s" >&2
        raws+=("$raw"); cps+=("$cp_s"); syncs+=("$sync_s")
        cp_ratios+=("$(calc "$cp_s / $raw")"); sync_ratios+=("$(calc "$sync_s / $raw")")
    done
    bench_stop
    rows+=("$(printf '| %4s ms | cp -r returns / raw serial uploads            | %s | target at most 0.1 |' \
        "$latency" "$(summary '{:.3f}' "${cp_ratios[@]}")")")
    rows+=("$(printf '| %4s ms | cp -r + cirrusvol sync / raw serial uploads  | %s | target at most 0.35 |' \
        "$latency" "$(summary '{:.3f}' "${sync_ratios[@]}")")")
    rows+=("$(printf '| %4s ms | seconds: raw %s, cp %s, synced %s (median) |' "$latency" \
        "$(summary '{:.3f}' "${raws[@]}" | cut -d' ' -f1)" "$(summary '{:.3f}' "${cps[@]}" | cut -d' ' -f1)" \
        "$(summary '{:.3f}' "${syncs[@]}" | cut -d' ' -f1)")")
done

echo "the dd loop ..." >&2
for wb in 1 0; do
    mount_options="write_back=$wb"
    start
    cv_forget_requests
    for i in $(seq 0 19); do dd if="$work/pieces.src" bs=1M skip="$i" count=1 status=none; done >"$mnt/pieces.bin"
    "$cv_build/cirrusvol" sync "$mnt" >/dev/null
    cmp "$work/pieces.src" "$mnt/pieces.bin"
    sent=$(uploaded_bytes)
    bench_stop
    rows+=("$(printf '|    0 ms | dd loop, write_back=%s: bytes uploaded / written | %s | target at most 1.1 with write-back |' \
        "$wb" "$(calc "round($sent / $((20 << 20)), 3)")")")
done

echo
echo "| latency | figure | median (min-max) of $rounds rounds | |"
echo "| --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
