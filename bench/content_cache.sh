#!/usr/bin/env bash
# The content cache's figures, each against its raw counterpart in the same
# run, both sides alternating which goes first, ROUNDS rounds; each ratio is
# the median of the rounds' ratios with their spread (min-max):
#   - a second sequential read of SIZE_MIB through the mount (the page cache
#     dropped, so the bytes come from the cache folder) against cat of a local
#     file of the same size on the same disk (its page cache dropped too);
#   - a first sequential read of SIZE_MIB (a file of its own each round, never
#     read before) against curl downloading the same file, at 0 and 50 ms;
#   - 200 reads of 64 KiB at random offsets of a file never read, at 50 ms,
#     against the same ranged GETs sent raw on one kept-alive connection; then
#     the same reads again once cached (page cache dropped), in ms each.
# Usage: bench/content_cache.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-cache
size_mib=${2:-256}
rounds=${3:-3}
work=$cv_work; mnt=$cv_mnt

echo "preparing $((rounds * 2 + 2)) files of $size_mib MiB ..." >&2
mkdir -p "$work/import"
for name in second random $(for n in $(seq "$rounds"); do echo "first0-$n first50-$n"; done); do
    head -c $((size_mib * 1048576)) /dev/urandom >"$work/import/$name.bin"
done
cp "$work/import/second.bin" "$work/local.bin"

start() { # LATENCY_MS
    bench_start --import "$work/import" --latency-ms "$1"
    curl -s "$base/_admin/state" >"$work/state.json"
}
rows=()
row() {
    rows+=("$(printf '| %-58s | %-18s | %-12s |' "$@")")
    echo "${rows[-1]}" >&2
}

# --- at 0 ms: the second read, the first read ---
start 0
cat "$mnt/second.bin" >/dev/null # the first read fills the cache
second=(); first=()
for n in $(seq "$rounds"); do
    drop_page_cache
    if ((n % 2)); then
        mount=$(timed cat "$mnt/second.bin"); drop_page_cache; local_=$(timed cat "$work/local.bin")
    else
        local_=$(timed cat "$work/local.bin"); drop_page_cache; mount=$(timed cat "$mnt/second.bin")
    fi
    second+=("$(calc "$local_ / $mount")")
done
row "second sequential read of $size_mib MiB, of local cat" "$(summary "${second[@]}")" "at least 0.8"
first_read() { # LATENCY ROUND: ratio of curl's time to the mount's
    local id t_curl t_mount
    id=$(id_of "first$1-$2.bin")
    if (($2 % 2)); then
        t_mount=$(timed cat "$mnt/first$1-$2.bin")
        t_curl=$(timed curl -s -H "$auth" "$base/docs/securesc/$id?e=download&gd=true" -o /dev/null)
    else
        t_curl=$(timed curl -s -H "$auth" "$base/docs/securesc/$id?e=download&gd=true" -o /dev/null)
        t_mount=$(timed cat "$mnt/first$1-$2.bin")
    fi
    calc "$t_curl / $t_mount"
}
for n in $(seq "$rounds"); do first+=("$(first_read 0 "$n")"); done
row "first sequential read of $size_mib MiB at 0 ms, of curl" "$(summary "${first[@]}")" "at least 0.6"
bench_stop

# --- at 50 ms: the first read, random reads ---
start 50
first=()
for n in $(seq "$rounds"); do first+=("$(first_read 50 "$n")"); done
row "first sequential read of $size_mib MiB at 50 ms, of curl" "$(summary "${first[@]}")" "at least 0.7"
random_id=$(id_of random.bin)
python3 - "$mnt/random.bin" "$base" "$random_id" "$auth" "$rounds" "$work/random" <<'EOF'
import http.client, os, random, statistics, sys, time, urllib.parse
path, base, file_id, auth, rounds, out = sys.argv[1:7]
size = os.path.getsize(path)
rng = random.Random(23)
part = size // int(rounds)
# Each round reads its own part of the file, never read before, 200 times, and
# the raw side sends the same ranged GETs on one connection.
host = urllib.parse.urlsplit(base)
connection = http.client.HTTPConnection(host.hostname, host.port)
header = dict([auth.split(': ', 1)])
ratios, cached = [], []
fd = os.open(path, os.O_RDONLY)
for r in range(int(rounds)):
    offsets = [r * part + rng.randrange(0, part - 65536) for _ in range(200)]
    def mount():
        t0 = time.perf_counter()
        for o in offsets: os.pread(fd, 65536, o)
        return time.perf_counter() - t0
    def raw():
        t0 = time.perf_counter()
        for o in offsets:
            connection.request('GET', f'/docs/securesc/{file_id}?e=download&gd=true',
                               headers={**header, 'Range': f'bytes={o}-{o + 65535}'})
            connection.getresponse().read()
        return time.perf_counter() - t0
    if r % 2: m = mount(); w = raw()
    else: w = raw(); m = mount()
    ratios.append(m / w)
    os.system('sync; echo 1 > /proc/sys/vm/drop_caches')
    cached.append(mount() / 200 * 1000)
open(out, 'w').write(' '.join(map(str, ratios)) + '\n' + ' '.join(map(str, cached)) + '\n')
EOF
row "200 random 64 KiB reads at 50 ms, first time, of raw GETs" "$(summary $(sed -n 1p "$work/random"))" "at most 1.1"
row "the same reads once cached, ms each" "$(summary $(sed -n 2p "$work/random"))" "under 1 ms"
bench_stop

printf '| %-58s | %-18s | %-12s |\n' "figure" "median (spread)" "goal"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..60})" "$(printf -- '-%.0s' {1..20})" "$(printf -- '-%.0s' {1..14})"
printf '%s\n' "${rows[@]}"
