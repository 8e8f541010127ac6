#!/usr/bin/env bash
# Copies within the mount: `cp` of a SIZE_MIB file from one folder of the
# mount to another (the drive's own copy, one request) against the same copy
# made through this machine (dd from the mount to the mount: the whole file
# downloaded and uploaded again), at LATENCY_MS per request. Both sides
# alternate which goes first, ROUNDS rounds; the content cache is off and the
# page cache dropped, so that every copy through the machine downloads. Prints
# each round's times, the copy's requests, and the median ratio of the two
# times with its spread (min-max).
# Usage: bench/copies.sh BUILD_DIR [SIZE_MIB] [ROUNDS] [LATENCY_MS]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-copies
size_mib=${2:-1024}
rounds=${3:-3}
latency=${4:-50}
work=$cv_work; mnt=$cv_mnt
# The requests since the log was cleared, without the change feed and the
# batches of generated ids.
requests() {
    curl -s "$cv_base/_admin/requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin)
          if not r["path"].startswith("/drive/v2/changes") and not r["path"].endswith("/generateIds")))'
}

echo "preparing a file of $size_mib MiB ..." >&2
mkdir -p "$work/import/from"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/import/from/source.bin"
cv_start_emulator --import "$work/import" --latency-ms "$latency" || exit 1
cv_mount -o cache_max_size=0,poll_interval=0 || exit 1
mkdir "$mnt/to"
ls -lR "$mnt" >/dev/null

drive_copy() { cp "$mnt/from/source.bin" "$mnt/to/copy-$1.bin"; }
machine_copy() { dd if="$mnt/from/source.bin" of="$mnt/to/through-$1.bin" bs=4M status=none; }

ratios=(); copies=(); throughs=(); counts=()
for n in $(seq "$rounds"); do
    drop_page_cache
    if ((n % 2)); then
        cv_forget_requests
        copy=$(timed drive_copy "$n"); counts+=("$(requests)")
        drop_page_cache; through=$(timed machine_copy "$n")
    else
        through=$(timed machine_copy "$n"); drop_page_cache
        cv_forget_requests
        copy=$(timed drive_copy "$n"); counts+=("$(requests)")
    fi
    printf '  round %d: cp within the mount %.2f s (%s requests), through the machine %.2f s\n' \
        "$n" "$copy" "${counts[-1]}" "$through" >&2
    copies+=("$copy"); throughs+=("$through")
    ratios+=("$(calc "$through / $copy")")
done
cmp "$work/import/from/source.bin" "$mnt/to/copy-1.bin"

echo "copy of $size_mib MiB within the mount at $latency ms, $rounds rounds:"
echo "  cp within the mount    $(summary "${copies[@]}") s, requests: ${counts[*]} (target under 1 s, one request)"
echo "  through the machine    $(summary "${throughs[@]}") s (dd from the mount to the mount)"
echo "  through/within         $(summary "${ratios[@]}")"
cv_unmount
