#!/usr/bin/env bash
# The network benchmarks: each figure of the mount against curl to the same
# emulator in the same run, at each emulated round-trip latency, as a table:
#   - a sequential read of SIZE_MIB (both sides warmed, then alternated; the
#     best of three each);
#   - ls -l of a folder of ENTRIES entries against the raw fetch of the same
#     pages (the mount's page size, 1000, and its fields): three folders
#     alike, each listed once by the mount (its first listing) and fetched raw
#     once, the best of three each;
#   - the longest stat of a listed path while SIZE_MIB is read three times;
#   - an upload of SIZE_MIB (cp into the mount until cirrusvol sync returns)
#     against curl -T;
#   - with the emulator limiting each token to 10 requests a second: 200 small
#     files copied in and synced, each compared, and the back-off lines of the
#     log counted.
# Usage: bench/network.sh BUILD_DIR [SIZE_MIB] [ENTRIES] [LATENCIES_MS...]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-net
size_mib=${2:-256}
entries=${3:-5000}
shift $(($# < 3 ? $# : 3))
latencies=("$@")
[ ${#latencies[@]} -gt 0 ] || latencies=(0 50)
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings

echo "preparing $size_mib MiB and $entries entries ..." >&2
mkdir -p "$work/import" "$work/small"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/import/big.bin"
for n in 1 2 3; do
    mkdir -p "$work/import/many$n"
    (cd "$work/import/many$n" && for i in $(seq -w 1 "$entries"); do : > "f$i"; done)
done
for i in $(seq -w 1 200); do head -c $((1000 + 10#$i * 7)) /dev/urandom > "$work/small/s$i"; done

# EMULATOR OPTIONS...: a fresh emulator on the imported drive, the mount on it,
# and curl's own token (in auth).
start() {
    # The log counts from here.
    rm -f "$settings/cirrusvol.log"
    # Without the content cache: every read here is a download, as curl's are
    # (bench/content_cache.sh measures the cache).
    bench_start --import "$work/import" "$@" -- -o cache_max_size=0
    curl -s "$base/_admin/state" > "$work/state.json"
}
curl_read() { curl -s -H "$auth" "$base/docs/securesc/$big_id?e=download&gd=true" -o /dev/null; }
mount_read() { cat "$mnt/big.bin" > /dev/null; }

rows=()
row() {
    rows+=("$(printf '| %4s ms | %-44s | %12s | %12s | %7s | %-16s |' "$@")")
    echo "${rows[-1]}" >&2
}

for latency in "${latencies[@]}"; do
    echo "latency $latency ms ..." >&2
    start --latency-ms "$latency"
    big_id=$(id_of big.bin)

    # Sequential read: one warm-up each, then three alternating rounds.
    curl_read; mount_read
    best_curl=1e9; best_mount=1e9
    for _ in 1 2 3; do
        best_curl=$(calc "min($best_curl, $(timed curl_read))")
        best_mount=$(calc "min($best_mount, $(timed mount_read))")
    done
    r_curl=$(calc "f'{$size_mib / $best_curl:.0f} MiB/s'"); r_mount=$(calc "f'{$size_mib / $best_mount:.0f} MiB/s'")
    row "$latency" "sequential read of $size_mib MiB" "$r_curl" "$r_mount" "$(calc "f'{$best_curl / $best_mount:.2f}'")" "at least 0.5"

    # ls -l: of each folder the raw pages first, then the mount's first listing.
    # The raw pages ask for the members the mount asks for, as its listing of
    # the root shows.
    ls "$mnt" > /dev/null
    fields=$(curl -s "$base/_admin/requests" | python3 -c "
import json, sys, urllib.parse
asked = [r for r in json.load(sys.stdin) if r['method'] == 'GET' and r['path'] == '/drive/v2/files']
print(urllib.parse.parse_qs(asked[-1]['query'])['fields'][0])")
    best_raw=1e9; best_listing=1e9
    for n in 1 2 3; do
        many_id=$(id_of "many$n")
        page=""; pages=0; raw=0
        while :; do
            curl -s -G -H "$auth" "$base/drive/v2/files" -d maxResults=1000 \
                --data-urlencode "q=trashed=false and '$many_id' in parents" -d "key=$(conf api_key)" \
                --data-urlencode "fields=$fields" ${page:+--data-urlencode "pageToken=$page"} -o "$work/page" -w '%{time_total}' > "$work/time"
            raw=$(calc "$raw + $(cat "$work/time")")
            pages=$((pages + 1))
            token=$(grep -m1 -o '"nextPageToken": "[^"]*"' "$work/page" || true)
            [ -z "$token" ] && break
            page=${token#*: \"}; page=${page%\"}
        done
        t0=$(now); count=$(ls -l "$mnt/many$n" | tail -n +2 | wc -l); t1=$(now)
        [ "$count" = "$entries" ] || echo "ls -l showed $count entries, not $entries" >&2
        best_raw=$(calc "min($best_raw, $raw)")
        best_listing=$(calc "min($best_listing, $t1 - $t0)")
    done
    row "$latency" "ls -l of $entries entries ($pages pages)" "$(calc "f'{$best_raw:.2f} s'")" \
        "$(calc "f'{$best_listing:.2f} s'")" "$(calc "f'{$best_listing / $best_raw:.2f}'")" "at most 1.5"

    # The longest stat of a listed path while the file is read three times
    # (the reads start from the sampler, so that none goes unwatched).
    longest=$(python3 - "$mnt/many1/f$(printf '%0*d' ${#entries} 1)" "$mnt/big.bin" <<'EOF'
import os, subprocess, sys, time
path, big = sys.argv[1:3]
reader = subprocess.Popen(['sh', '-c', 'for i in 1 2 3; do cat "$0" > /dev/null; done', big])
longest = 0.0
while reader.poll() is None:
    t0 = time.perf_counter(); os.stat(path); longest = max(longest, time.perf_counter() - t0)
    time.sleep(0.005)
print(f'{longest * 1000:.1f}')
EOF
)
    row "$latency" "longest stat of a listed path during a read" "-" "$longest ms" "-" "under 50 ms"

    # Upload: curl -T into an entry of its own, then cp into the mount.
    new_id=$(curl -s -H "$auth" -H "Content-Type: application/json" -d '{"title": "curl-upload.bin"}' \
        "$base/drive/v2/files" | sed -n 's/^ "id": "\([^"]*\)".*/\1/p')
    up_curl=$(timed curl -s -H "$auth" -H "Content-Type: application/octet-stream" -T "$work/import/big.bin" \
        "$base/upload/drive/v2/files/$new_id?uploadType=media" -o /dev/null)
    # With write-back, cp returns before the upload: the upload ends at sync.
    up_mount=$(timed sh -c 'cp "$1" "$2" && "$3" sync "$4"' _ "$work/import/big.bin" "$mnt/mount-upload.bin" \
        "$cv_build/cirrusvol" "$mnt")
    row "$latency" "upload of $size_mib MiB" "$(calc "f'{$size_mib / $up_curl:.0f} MiB/s'")" \
        "$(calc "f'{$size_mib / $up_mount:.0f} MiB/s'")" "$(calc "f'{$up_curl / $up_mount:.2f}'")" "at least 0.5"
    bench_stop

    # Under a rate limit of 10 requests a second per token.
    echo "latency $latency ms, rate limit 10/s ..." >&2
    start --latency-ms "$latency" --rate-limit 10
    mkdir "$mnt/small"
    copy=$(timed sh -c 'b=$1 m=$2; shift 2; cp "$@" && "$b" sync "$m"' _ "$cv_build/cirrusvol" "$mnt" \
        "$work/small/"* "$mnt/small/")
    whole=0
    for f in "$work/small/"*; do cmp -s "$f" "$mnt/small/${f##*/}" && whole=$((whole + 1)); done
    backoffs=$(grep -ci 'retrying .*ratelimitexceeded' "$settings/cirrusvol.log" || true)
    row "$latency" "200 small files in under --rate-limit 10" "-" "$(calc "f'{$copy:.1f} s'")" "-" \
        "$whole whole, $backoffs back-offs"
    bench_stop
done

printf '| latency | %-44s | %12s | %12s | %7s | %-16s |\n' "figure" "curl" "mount" "ratio" "goal"
printf '|---------|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..14})" \
    "$(printf -- '-%.0s' {1..14})" "$(printf -- '-%.0s' {1..9})" "$(printf -- '-%.0s' {1..18})"
printf '%s\n' "${rows[@]}"
