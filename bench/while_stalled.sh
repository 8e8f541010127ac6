#!/usr/bin/env bash
# Commands answered while the network is slow: stat of a listed file, ls -l of
# a listed folder and a read of a file the content cache holds, each timed
# REPEATS times while downloads answer at once and while every download
# stalls for 5 s (a cat of a file that is not cached waits on it meanwhile). The two
# states alternate, round by round; prints the median of each side with its
# spread (min-max) and the ratio of the medians. A sample not done after CAP
# seconds counts as CAP (shown as ">=").
# Usage: bench/while_stalled.sh BUILD_DIR [REPEATS] [CAP_SECONDS]
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cv_setup "${1:-build}" bench-stalled
repeats=${2:-5}
cap=${3:-10}
work=$cv_work; mnt=$cv_mnt

echo "preparing ..." >&2
mkdir -p "$work/import/listed"
(cd "$work/import/listed" && for i in $(seq -w 1 200); do echo "listed $i" >"f$i"; done)
for n in $(seq 1 "$repeats"); do head -c $((1 << 20)) /dev/urandom >"$work/import/cold$n.bin"; done
cv_start_emulator --import "$work/import" --latency-ms 0 || exit 1
base=$cv_base
cv_mount -o poll_interval=0 || exit 1
ls -l "$mnt/listed" >/dev/null
cat "$mnt/listed/f001" >/dev/null

python3 - "$mnt" "$base" "$repeats" "$cap" <<'EOF'
import statistics, subprocess, sys, time, urllib.request
mnt, base, repeats, cap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
def admin(method, path, body=None):
    req = urllib.request.Request(base + path, data=body, method=method)
    urllib.request.urlopen(req).read()
times = {}
waiting = []
used = [1]
def sample(state, name, argv):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.wait(timeout=cap)
        ms = (time.perf_counter() - t0) * 1000
    except subprocess.TimeoutExpired:
        ms = cap * 1000
        waiting.append(p)
    times.setdefault((state, name), []).append(ms)
def samples(state):
    # A file not looked at before: past the kernel's attribute cache.
    used[0] += 1
    sample(state, "stat of a listed file", ["stat", f"{mnt}/listed/f{used[0]:03d}"])
    sample(state, "ls -l of a listed folder (200)", ["ls", "-l", f"{mnt}/listed"])
    sample(state, "cat of a cached file", ["cat", f"{mnt}/listed/f001"])
stalled_cats = []
for n in range(1, repeats + 1):
    order = ["answering", "stalled"] if n % 2 else ["stalled", "answering"]
    for state in order:
        if state == "stalled":
            admin("POST", "/_admin/faults",
                  b'{"path": "/docs/securesc/*", "kind": "stall", "stallMs": 5000, "times": 0}')
            cat = subprocess.Popen(["cat", f"{mnt}/cold{n}.bin"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            stalled_cats.append(cat)
            time.sleep(0.5)
            if cat.poll() is not None:
                print("the cold read did not wait for its download", file=sys.stderr)
            samples(state)
            admin("DELETE", "/_admin/faults")
        else:
            samples(state)
def fmt(values):
    capped = ">=" if max(values) >= cap * 1000 else ""
    return f"{capped}{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f}) ms"
print(f"| {'figure (median of ' + str(repeats) + ', min-max)':<32} | {'downloads answering':>26} | "
      f"{'a download stalled':>26} | {'stalled/answering':>17} | {'goal':<11} |")
for name in ["stat of a listed file", "ls -l of a listed folder (200)", "cat of a cached file"]:
    a, s = times[("answering", name)], times[("stalled", name)]
    ratio = statistics.median(s) / statistics.median(a)
    print(f"| {name:<32} | {fmt(a):>26} | {fmt(s):>26} | {ratio:>17.2f} | {'under 50 ms':<11} |")
sys.stdout.flush()
for p in stalled_cats + waiting:
    p.kill()
    p.wait()
EOF
# The unmount ends once the downloads still stalled have (within 5 s).
# shellcheck disable=SC2086 # one word per pid
cv_unmount || cv_wait_mount_ended 100 $cv_mount_pids
