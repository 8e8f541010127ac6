#!/usr/bin/env bash
# Reading many small files back through the mount against the same GETs made
# raw: FILES files of 4 KiB (a folder of their own for each round, so nothing
# is read twice), read with one cat at 0 ms latency, against one curl that
# downloads the same files on one reused connection, with the same Range
# header the mount sends. The two sides alternate which goes first; REPEATS
# rounds. Prints the median of the rounds' ratios with their spread (min-max),
# and what the mount sent per file (requests and connections, from the
# emulator's request log).
# Usage: bench/small_files.sh BUILD_DIR [REPEATS] [FILES]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-small
repeats=${2:-5}
files=${3:-1000}
work=$cv_work; mnt=$cv_mnt

echo "preparing $repeats folders of $files files of 4 KiB ..." >&2
for n in $(seq 1 "$repeats"); do
    mkdir -p "$work/import/small$n"
    (cd "$work/import/small$n" && for i in $(seq -w 1 "$files"); do head -c 4096 /dev/urandom >"s$i"; done)
done
bench_start --import "$work/import" --latency-ms 0
curl -s "$base/_admin/state" >"$work/state.json"
ids_of() {
    python3 -c "
import json, sys
state = json.load(open(sys.argv[1]))
folder = [f['id'] for f in state['files'] if f['title'] == sys.argv[2]][0]
print(' '.join(f['id'] for f in state['files'] if f['parent'] == folder))" "$work/state.json" "$1"
}
one=$(ids_of small1 | cut -d' ' -f1)
pattern=$(curl -s -H "$auth" "$base/drive/v2/files/$one" | sed -n 's/^ "downloadUrl": "\([^"]*\)".*/\1/p')
# The mount's GETs per file and its connections, from the emulator's log of the
# first round.
requests_per_file=""
raw_times=(); mount_times=(); ratios=()
for n in $(seq 1 "$repeats"); do
    urls=()
    for id in $(ids_of "small$n"); do urls+=("${pattern//$one/$id}" -o /dev/null); done
    ls "$mnt/small$n" >/dev/null
    raw() {
        t0=$(now); curl -s -H "$auth" -H "Range: bytes=0-4095" "${urls[@]}"; t1=$(now)
        raw_t=$(calc "$t1 - $t0")
    }
    mnt_read() { t0=$(now); cat "$mnt/small$n/"* >/dev/null; t1=$(now); mount_t=$(calc "$t1 - $t0"); }
    if [ "$n" = 1 ]; then
        cv_forget_requests
        mnt_read
        requests_per_file=$(curl -s "$base/_admin/requests" | python3 -c "
import json, sys
log = json.load(sys.stdin)
print(f'{len(log) / $files:.2f}')")
        raw
    elif [ $((n % 2)) = 1 ]; then
        raw; mnt_read
    else
        mnt_read; raw
    fi
    raw_times+=("$raw_t"); mount_times+=("$mount_t"); ratios+=("$(calc "$mount_t / $raw_t")")
done
cv_unmount
printf '| %-40s | %22s | %22s | %19s | %-10s |\n' "figure (median of $repeats, min-max)" "raw" "mount" "mount/raw" "goal"
printf '| %-40s | %22s | %22s | %19s | %-10s |\n' "$files x 4 KiB read back (cat), 0 ms" \
    "$(summary '{:.3f}' "${raw_times[@]}") s" "$(summary '{:.3f}' "${mount_times[@]}") s" \
    "$(summary '{:.2f}' "${ratios[@]}")" "at most 3"
echo "requests the mount sent per file (first round): $requests_per_file"
