#!/usr/bin/env bash
# The network benchmarks: each figure of the mount against curl to the same
# emulator in the same run, at each emulated round-trip latency, as a table of
# medians over ROUNDS rounds with their spread (min-max); in each round the two
# sides alternate which goes first:
#   - a sequential read of SIZE_MIB (one warm-up each first);
#   - ls -l of a folder of ENTRIES entries against the raw fetch of the same
#     pages (the mount's page size, 1000, and its fields): one folder alike per
#     round, listed once by the mount (its first listing) and fetched raw once;
#   - the longest stat of a listed path while SIZE_MIB is read three times;
#   - an upload of SIZE_MIB (cp into the mount until cirrusvol sync returns)
#     against curl -T, each into a file of its own per round;
#   - with the emulator limiting each token to 10 requests a second: 200 small
#     files copied in and synced, each compared, and the back-off lines of the
#     log counted.
# Usage: bench/network.sh BUILD_DIR [SIZE_MIB] [ENTRIES] [ROUNDS] [LATENCIES_MS...]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-net
size_mib=${2:-256}
entries=${3:-5000}
rounds=${4:-5}
shift $(($# < 4 ? $# : 4))
latencies=("$@")
[ ${#latencies[@]} -gt 0 ] || latencies=(0 50)
work=$cv_work; mnt=$cv_mnt; settings=$cv_settings

echo "preparing $size_mib MiB and $entries entries ..." >&2
mkdir -p "$work/import" "$work/small"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/import/big.bin"
for n in $(seq 1 "$rounds"); do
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
    rows+=("$(printf '| %4s ms | %-44s | %16s | %16s | %16s | %-16s |' "$@")")
    echo "${rows[-1]}" >&2
}

for latency in "${latencies[@]}"; do
    echo "latency $latency ms ..." >&2
    start --latency-ms "$latency"
    big_id=$(id_of big.bin)

    # Sequential read: one warm-up each, then the rounds, alternating which
    # side goes first.
    # The mount keeps the kernel's page cache of a file while its version is
    # unchanged: it is dropped before each of its reads, so that each reaches
    # the network as curl's do.
    curl_read; mount_read
    curl_s=(); mount_s=(); ratios=()
    for n in $(seq 1 "$rounds"); do
        if [ $((n % 2)) = 1 ]; then
            c=$(timed curl_read); drop_page_cache; m=$(timed mount_read)
        else
            drop_page_cache; m=$(timed mount_read); c=$(timed curl_read)
        fi
        curl_s+=("$(calc "$size_mib / $c")"); mount_s+=("$(calc "$size_mib / $m")"); ratios+=("$(calc "$c / $m")")
    done
    row "$latency" "sequential read of $size_mib MiB (MiB/s)" "$(summary '{:.0f}' "${curl_s[@]}")" \
        "$(summary '{:.0f}' "${mount_s[@]}")" "$(summary "${ratios[@]}")" "at least 0.5"

    # ls -l: of each folder the raw pages and the mount's first listing. The
    # raw pages ask for the members the mount asks for, as its listing of the
    # root shows.
    ls "$mnt" > /dev/null
    listing_fields=$(curl -s "$base/_admin/requests" | python3 -c "
import json, sys, urllib.parse
asked = [r for r in json.load(sys.stdin) if r['method'] == 'GET' and r['path'] == '/drive/v2/files']
print(urllib.parse.parse_qs(asked[-1]['query'])['fields'][0])")
    raw_list() {
        local page="" token
        raw=0; pages=0
        while :; do
            curl -s -G -H "$auth" "$base/drive/v2/files" -d maxResults=1000 \
                --data-urlencode "q=trashed=false and '$1' in parents" -d "key=$(conf api_key)" \
                --data-urlencode "fields=$listing_fields" ${page:+--data-urlencode "pageToken=$page"} -o "$work/page" -w '%{time_total}' > "$work/time"
            raw=$(calc "$raw + $(cat "$work/time")")
            pages=$((pages + 1))
            token=$(grep -m1 -o '"nextPageToken": "[^"]*"' "$work/page" || true)
            [ -z "$token" ] && break
            page=${token#*: \"}; page=${page%\"}
        done
    }
    mount_list() {
        local t0 t1 count
        t0=$(now); count=$(ls -l "$mnt/$1" | tail -n +2 | wc -l); t1=$(now)
        [ "$count" = "$entries" ] || echo "ls -l showed $count entries, not $entries" >&2
        listing=$(calc "$t1 - $t0")
    }
    raw_s=(); listing_s=(); ratios=()
    for n in $(seq 1 "$rounds"); do
        many_id=$(id_of "many$n")
        if [ $((n % 2)) = 1 ]; then
            raw_list "$many_id"; mount_list "many$n"
        else
            mount_list "many$n"; raw_list "$many_id"
        fi
        raw_s+=("$raw"); listing_s+=("$listing"); ratios+=("$(calc "$listing / $raw")")
    done
    row "$latency" "ls -l of $entries entries ($pages pages, s)" "$(summary "${raw_s[@]}")" \
        "$(summary "${listing_s[@]}")" "$(summary "${ratios[@]}")" "at most 1.5"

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

    # Upload: curl -T into an entry of its own, and cp into the mount until
    # cirrusvol sync returns (with write-back, cp returns before the upload).
    curl_up() {
        local id
        id=$(curl -s -H "$auth" -H "Content-Type: application/json" -d "{\"title\": \"curl-upload$1.bin\"}" \
            "$base/drive/v2/files" | sed -n 's/^ "id": "\([^"]*\)".*/\1/p')
        up_curl=$(timed curl -s -H "$auth" -H "Content-Type: application/octet-stream" -T "$work/import/big.bin" \
            "$base/upload/drive/v2/files/$id?uploadType=media" -o /dev/null)
    }
    mount_up() {
        up_mount=$(timed sh -c 'cp "$1" "$2" && "$3" sync "$4"' _ "$work/import/big.bin" "$mnt/mount-upload$1.bin" \
            "$cv_build/cirrusvol" "$mnt")
    }
    curl_s=(); mount_s=(); ratios=()
    for n in $(seq 1 "$rounds"); do
        if [ $((n % 2)) = 1 ]; then curl_up "$n"; mount_up "$n"; else mount_up "$n"; curl_up "$n"; fi
        curl_s+=("$(calc "$size_mib / $up_curl")"); mount_s+=("$(calc "$size_mib / $up_mount")")
        ratios+=("$(calc "$up_curl / $up_mount")")
    done
    row "$latency" "upload of $size_mib MiB (MiB/s)" "$(summary '{:.0f}' "${curl_s[@]}")" \
        "$(summary '{:.0f}' "${mount_s[@]}")" "$(summary "${ratios[@]}")" "at least 0.5"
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

printf '| latency | %-44s | %16s | %16s | %16s | %-16s |\n' "figure (median of $rounds, min-max)" "curl" "mount" "ratio" "goal"
printf '|---------|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..18})" \
    "$(printf -- '-%.0s' {1..18})" "$(printf -- '-%.0s' {1..18})" "$(printf -- '-%.0s' {1..18})"
printf '%s\n' "${rows[@]}"
