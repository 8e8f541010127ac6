#!/usr/bin/env bash
# The volume's answers while the network is slow, failing or gone, and the
# round trips of small operations, as a table:
#   - stat of a listed file and ls of a listed folder (each REPEATS times,
#     alternating) with the emulator stopped (SIGSTOP), and with the change feed
#     answering 500; poll_interval=1 so that a look at the feed is always due.
#     A sample not done after CAP seconds counts as CAP (shown as ">=");
#   - mkdir at 50 ms latency against one raw request: the POST the mount sends
#     for it (path and query from the emulator's request log, the same body),
#     timed by curl itself; REPEATS rounds, alternating.
# The ratios are the median of the rounds' ratios, with their spread (min-max).
# Small files read back: bench/small_files.sh.
# Usage: bench/responsive.sh BUILD_DIR [REPEATS] [CAP_SECONDS]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-resp
repeats=${2:-5}
cap=${3:-10}
work=$cv_work; mnt=$cv_mnt

echo "preparing ..." >&2
mkdir -p "$work/import/listed"
(cd "$work/import/listed" && for i in $(seq -w 1 100); do echo "listed $i" > "f$i"; done)

# "EMULATOR OPTIONS" [MOUNT OPTIONS...]: a fresh emulator on the imported
# drive, the mount on it, and curl's own token (in auth).
start() {
    # shellcheck disable=SC2086 # the emulator's options, one word each
    bench_start --import "$work/import" $1 -- "${@:2}"
    curl -s "$base/_admin/state" > "$work/state.json"
}

rows=()
row() {
    rows+=("$(printf '| %-44s | %24s | %32s | %19s | %-12s |' "$@")")
    echo "${rows[-1]}" >&2
}

# RESUME_COMMAND: stat of a new listed file and ls of the listed folder, in
# turn, REPEATS times each; prints "stat MS..." and "ls MS..." (a sample still
# waiting after CAP seconds counts as CAP). Then runs RESUME_COMMAND (the server
# back) and waits for the samples still waiting.
sample_listed() {
    python3 - "$mnt/listed" "$repeats" "$cap" "$1" <<'EOF'
import subprocess, sys, time
folder, repeats, cap, resume = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
times = {"stat": [], "ls": []}
waiting = []
def run(name, argv):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.wait(timeout=cap)
        times[name].append((time.perf_counter() - t0) * 1000)
    except subprocess.TimeoutExpired:
        times[name].append(cap * 1000)
        waiting.append(p)
for i in range(repeats):
    run("stat", ["stat", f"{folder}/f{i + 1:03d}"])
    run("ls", ["ls", folder])
for name, values in times.items():
    print(name, *(f"{v:.1f}" for v in values))
sys.stdout.flush()
subprocess.run(resume, shell=True)
for p in waiting:
    try:
        p.wait(timeout=300)
    except subprocess.TimeoutExpired:
        print(f"a sample still waits 300 s after the server came back", file=sys.stderr)
EOF
}
# LABEL: the rows of the samples in $work/samples.
listed_rows() {
    local name values capped
    for name in stat ls; do
        values=$(sed -n "s/^$name //p" "$work/samples")
        capped=""
        # shellcheck disable=SC2086
        [ "$(python3 -c "import sys; print(int(max(map(float, sys.argv[1:])) >= $cap * 1000))" $values)" = 1 ] && capped=">="
        # shellcheck disable=SC2086
        row "$name of a listed $([ $name = stat ] && echo file || echo folder), $1" "-" \
            "$capped$(summary '{:.1f}' $values) ms" "-" "under 50 ms"
    done
}

# (a) The emulator stopped after the folder was listed.
echo "stat and ls, the server stopped ..." >&2
start "--latency-ms 0" -o poll_interval=1
ls "$mnt/listed" > /dev/null
kill -STOP "$cv_emulator_pid"
sleep 1.5 # past the kernel's attribute and entry caches, and into a look at the feed
sample_listed "kill -CONT $cv_emulator_pid" > "$work/samples"
listed_rows "server stopped"
bench_stop

# (a) The change feed answering 500.
echo "stat and ls, the change feed failing ..." >&2
start "--latency-ms 0" -o poll_interval=1
ls "$mnt/listed" > /dev/null
curl -s -d '{"path": "/drive/v2/changes*", "status": 500, "times": 0}' "$base/_admin/faults" > /dev/null
sleep 1.5
sample_listed "curl -s -X DELETE $base/_admin/faults > /dev/null" > "$work/samples"
listed_rows "change feed failing"
bench_stop

# (c) mkdir at 50 ms: the mount's POST, then the same POST by curl.
echo "mkdir at 50 ms ..." >&2
start "--latency-ms 50"
ls "$mnt" > /dev/null
cv_forget_requests
mkdir "$mnt/probe"
query=$(curl -s "$base/_admin/requests" | python3 -c "
import json, sys
posts = [r for r in json.load(sys.stdin) if r['method'] == 'POST' and r['path'] == '/drive/v2/files']
print(posts[0]['query'])")
root=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['rootId'])" "$work/state.json")
raw_times=(); mount_times=(); ratios=()
for n in $(seq 1 "$repeats"); do
    body=$(printf '{\n "title": "raw%s",\n "parents": [{"id":"%s"}],\n "mimeType": "application/vnd.google-apps.folder"\n}' "$n" "$root")
    raw() {
        raw_t=$(curl -s -o /dev/null -w '%{time_total}' -H "$auth" -H "Content-Type: application/json" \
            --data-binary "$body" "$base/drive/v2/files?$query")
    }
    mnt_mkdir() {
        mount_t=$(python3 -c "
import os, sys, time
t0 = time.perf_counter(); os.mkdir(sys.argv[1]); print(time.perf_counter() - t0)" "$mnt/dir$n")
    }
    if [ $((n % 2)) = 1 ]; then raw; mnt_mkdir; else mnt_mkdir; raw; fi
    raw_times+=("$raw_t"); mount_times+=("$mount_t"); ratios+=("$(calc "$mount_t / $raw_t")")
done
row "mkdir, 50 ms" "$(summary '{:.3f}' "${raw_times[@]}") s" "$(summary '{:.3f}' "${mount_times[@]}") s" \
    "$(summary '{:.2f}' "${ratios[@]}")" "at most 1.2"
bench_stop

printf '| %-44s | %24s | %32s | %19s | %-12s |\n' "figure (median of $repeats, min-max)" "raw" "mount" "mount/raw" "goal"
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..26})" \
    "$(printf -- '-%.0s' {1..34})" "$(printf -- '-%.0s' {1..21})" "$(printf -- '-%.0s' {1..14})"
printf '%s\n' "${rows[@]}"
