#!/usr/bin/env bash
# Benchmarks: the mount against curl, both talking to the same emulator.
#   reading a 256 MiB file, writing one, listing a folder of 5,000 entries, and
#   writing a 3 GiB file (curl -T against cp through the mount, with the mount's
#   peak resident memory) and reading it back; then the write-back figures for
#   files of the same sizes (bench/writeback_big.sh, 3 rounds).
# Prints each pair and its ratio.
# Usage: bench/run.sh BUILD_DIR [SIZE_MIB] [ENTRIES] [BIG_GIB (0: no big file)]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench
size_mib=${2:-256}
entries=${3:-5000}
big_gib=${4:-3}
work=$cv_work; mnt=$cv_mnt
mkdir -p "$work/import/many"
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

echo "preparing $size_mib MiB and $entries entries ..."
head -c $((size_mib * 1048576)) /dev/urandom > "$work/import/big.bin"
(cd "$work/import/many" && for i in $(seq -w 1 "$entries"); do : > "f$i"; done)
bench_start --import "$work/import"
curl -s "$base/_admin/state" > "$work/state.json"
big_id=$(id_of big.bin); many_id=$(id_of many)

echo
echo "read $size_mib MiB"
t0=$(now); curl -s -H "$auth" "$base/docs/securesc/$big_id?e=download&gd=true" -o /dev/null; t1=$(now)
curl_read=$(python3 -c "print($size_mib/($t1-$t0))")
t0=$(now); cat "$mnt/big.bin" > /dev/null; t1=$(now)
mount_read=$(python3 -c "print($size_mib/($t1-$t0))")
printf '  curl  %8.1f MiB/s\n  mount %8.1f MiB/s\n  mount/curl %s (target at least 0.2)\n' "$curl_read" "$mount_read" "$(ratio "$mount_read" "$curl_read")"

echo "write $size_mib MiB"
new_id=$(curl -s -H "$auth" -H "Content-Type: application/json" -d '{"title": "curl-upload.bin"}' \
    "$base/drive/v2/files" | sed -n 's/^ "id": "\([^"]*\)".*/\1/p')
t0=$(now); curl -s -H "$auth" -H "Content-Type: application/octet-stream" -T "$work/import/big.bin" \
    "$base/upload/drive/v2/files/$new_id?uploadType=media" -o /dev/null; t1=$(now)
curl_write=$(python3 -c "print($size_mib/($t1-$t0))")
t0=$(now); cp "$work/import/big.bin" "$mnt/mount-upload.bin"; t1=$(now)
mount_write=$(python3 -c "print($size_mib/($t1-$t0))")
printf '  curl  %8.1f MiB/s\n  mount %8.1f MiB/s\n  mount/curl %s\n' "$curl_write" "$mount_write" "$(ratio "$mount_write" "$curl_write")"

echo "list $entries entries (pages of 16)"
# The raw fetches: the sum of each page request's own time (curl's time_total),
# so that the shell's work between requests does not count.
key=$(conf api_key)
page=""; pages=0; curl_list=0
while :; do
    curl -s -G -H "$auth" "$base/drive/v2/files" -d maxResults=16 --data-urlencode "q=trashed=false and '$many_id' in parents" \
        -d "key=$key" ${page:+--data-urlencode "pageToken=$page"} -o "$work/page" -w '%{time_total}' > "$work/time"
    curl_list=$(python3 -c "print($curl_list + $(cat "$work/time"))")
    pages=$((pages + 1))
    token=$(grep -m1 -o '"nextPageToken": "[^"]*"' "$work/page" || true)
    [ -z "$token" ] && break
    page=${token#*: \"}; page=${page%\"}
done
t0=$(now); count=$(ls -l "$mnt/many" | tail -n +2 | wc -l); t1=$(now)
mount_list=$(python3 -c "print($t1-$t0)")
printf '  curl  %6.2f s (%d pages)\n  mount %6.2f s (ls -l, %d entries)\n  mount/curl %s (target at most 3)\n' \
    "$curl_list" "$pages" "$mount_list" "$count" "$(ratio "$mount_list" "$curl_list")"

if [ "$big_gib" -gt 0 ]; then
    big_mib=$((big_gib * 1024))
    echo "write $big_gib GiB, then read it back"
    head -c $((big_mib * 1048576)) /dev/urandom > "$work/huge.bin"
    new_id=$(curl -s -H "$auth" -H "Content-Type: application/json" -d '{"title": "curl-huge.bin"}' \
        "$base/drive/v2/files" | sed -n 's/^ "id": "\([^"]*\)".*/\1/p')
    t0=$(now); curl -s -H "$auth" -H "Content-Type: application/octet-stream" -T "$work/huge.bin" \
        "$base/upload/drive/v2/files/$new_id?uploadType=media" -o /dev/null; t1=$(now)
    curl_big=$(python3 -c "print($big_mib/($t1-$t0))")
    mount_peak reset
    # cp ends once close() has seen the upload through.
    t0=$(now); cp "$work/huge.bin" "$mnt/huge.bin"; t1=$(now)
    mount_big=$(python3 -c "print($big_mib/($t1-$t0))")
    peak_write=$(mount_peak)
    mount_peak reset
    t0=$(now); cmp "$work/huge.bin" "$mnt/huge.bin"; t1=$(now)
    mount_back=$(python3 -c "print($big_mib/($t1-$t0))")
    peak_read=$(mount_peak)
    printf '  curl -T %8.1f MiB/s\n  mount   %8.1f MiB/s (cp, upload included), peak resident %s MiB (target under 128)\n' \
        "$curl_big" "$mount_big" "$peak_write"
    printf '  mount/curl %s\n  read back %8.1f MiB/s (cmp, the same bytes), peak resident %s MiB\n' \
        "$(ratio "$mount_big" "$curl_big")" "$mount_back" "$peak_read"
fi
cv_unmount

echo
echo "write-back, $size_mib MiB and $big_gib GiB"
"$(dirname "${BASH_SOURCE[0]}")/writeback_big.sh" "$cv_build" "$size_mib" 3 "$big_gib"
