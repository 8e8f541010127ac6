#!/usr/bin/env bash
# The large-file benchmarks, each against its raw counterpart in the same run:
#   - reading a file of BIG_GIB back through the mount (cmp against the local
#     copy) against curl downloading it, the two sides alternating which goes
#     first, ROUNDS rounds (the page cache dropped before each); the median of
#     the rounds' ratios with its spread, and the mount's peak resident memory
#     (VmHWM) over the rounds;
#   - the write-back figures for 256 MiB and BIG_GIB (bench/writeback_big.sh,
#     the same ROUNDS).
# The other network figures (reads, listings, uploads at 0 and 50 ms) are
# bench/network.sh's.
# Usage: bench/run.sh BUILD_DIR [BIG_GIB (0: none)] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench
big_gib=${2:-3}
rounds=${3:-3}
work=$cv_work; mnt=$cv_mnt

if [ "$big_gib" -gt 0 ]; then
    echo "preparing $big_gib GiB ..." >&2
    mkdir -p "$work/import"
    head -c $((big_gib << 30)) /dev/urandom >"$work/import/huge.bin"
    # Without the content cache: each read is a download, as curl's is.
    bench_start --import "$work/import" -- -o cache_max_size=0
    curl -s "$base/_admin/state" >"$work/state.json"
    huge_id=$(id_of huge.bin)
    curl_read() { curl -s -H "$auth" "$base/docs/securesc/$huge_id?e=download&gd=true" -o /dev/null; }
    mount_read() { cmp "$work/import/huge.bin" "$mnt/huge.bin"; }
    ratios=(); peak=0
    mount_peak reset
    for n in $(seq 1 "$rounds"); do
        if ((n % 2)); then
            drop_page_cache; m=$(timed mount_read); c=$(timed curl_read)
        else
            c=$(timed curl_read); drop_page_cache; m=$(timed mount_read)
        fi
        ratios+=("$(calc "$c / $m")")
    done
    peak=$(mount_peak)
    bench_stop
    printf '| %-48s | %-18s | %-16s |\n' "figure (median of $rounds, min-max)" "value" "goal"
    printf '| %-48s | %-18s | %-16s |\n' "read back $big_gib GiB (cmp), of curl" "$(summary "${ratios[@]}")" "-"
    printf '| %-48s | %-18s | %-16s |\n' "peak resident memory of the mount while reading" "$peak MiB" "under 128 MiB"
fi

echo
echo "write-back, 256 MiB and $big_gib GiB"
"$(dirname "${BASH_SOURCE[0]}")/writeback_big.sh" "$cv_build" 256 "$rounds" "$big_gib"
