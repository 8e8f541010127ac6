#!/usr/bin/env bash
# Write-back with large files (write_back=1, the default), each mount figure
# against its raw counterpart in the same run, the two sides alternating which
# goes first, ROUNDS rounds; each ratio is the median of the rounds' ratios with
# its spread (min-max):
#   - cp of SIZE_MIB into the mount, until cp returns, against a local cp of the
#     same file into the cache folder's filesystem (the bytes then sit in a file
#     on the same disk either way);
#   - the same cp until `cirrusvol sync` returns (the file on the drive), against
#     curl sending the same bytes the way the mount sends them: one resumable
#     session opened with the file's metadata, then its chunks of CHUNK_MIB
#     (the mount's upload_chunk_size, by default 64 MiB) PUT one after another
#     on one connection; the emulator's request log of each round checks that
#     both sides sent the same upload requests;
#   - the peak resident memory (VmHWM) of the mount's process while a file of
#     BIG_GIB is copied in and uploaded, a fresh emulator and mount each round.
# Every file is checked on the drive (size and MD5) after its round.
# Usage: bench/writeback_big.sh BUILD_DIR [SIZE_MIB] [ROUNDS] [BIG_GIB (0: none)]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cv_setup "${1:-build}" bench-wbig
size_mib=${2:-256}
rounds=${3:-3}
big_gib=${4:-3}
chunk_mib=64
work=$cv_work

echo "preparing $size_mib MiB ..." >&2
head -c $((size_mib << 20)) /dev/urandom >"$work/big.bin"
big_md5=$(md5sum "$work/big.bin" | cut -d' ' -f1)
mkdir -p "$work/chunks"
split -b "${chunk_mib}M" -d -a 3 "$work/big.bin" "$work/chunks/c"

# The upload requests logged since forget_requests, one a line:
# "METHOD KIND BODY_SIZE STATUS", KIND the uploadType or "chunk" for a request
# to a session (the size of a session's metadata, which names differ in, shows
# as "-").
upload_shape() {
    curl -s "$base/_admin/requests" | python3 -c '
import json, re, sys
for r in json.load(sys.stdin):
    if not r["path"].startswith("/upload/"): continue
    query = r["query"] or ""
    kind = re.search(r"uploadType=(\w+)", query)
    kind = "chunk" if "upload_id=" in query else kind.group(1) if kind else "?"
    size = "-" if kind == "resumable" else r["bodySize"]
    print(r["method"], kind, size, r["status"])'
}
# TITLE: "SIZE MD5" of the untrashed file TITLE on the drive.
stored() {
    curl -s "$base/_admin/state" | python3 -c '
import json, sys
f = [f for f in json.load(sys.stdin)["files"] if f["title"] == sys.argv[1] and not f["trashed"]]
print("%s %s" % (f[0]["size"], f[0]["md5"]) if len(f) == 1 else "%d files" % len(f))' "$1"
}
check_stored() { # TITLE SIZE MD5
    local held
    held=$(stored "$1")
    [ "$held" = "$2 $3" ] || { echo "the drive holds '$held' for $1, not '$2 $3'" >&2; exit 1; }
}

# NAME: seconds of a local cp of the file into the cache folder's filesystem.
local_copy() {
    local t0 t1
    rm -f "$XDG_CACHE_HOME/$1"
    t0=$(now); cp "$work/big.bin" "$XDG_CACHE_HOME/$1"; t1=$(now)
    rm -f "$XDG_CACHE_HOME/$1"
    calc "$t1 - $t0"
}
# NAME: seconds of curl's resumable upload of the file as NAME in the root:
# the session's start, then every chunk on one connection.
raw_upload() {
    local config="$work/chunks.curl" location offset=0 n f t0 t1 total=$((size_mib << 20))
    : >"$config"
    for f in "$work"/chunks/c*; do
        n=$(stat -c %s "$f")
        [ -s "$config" ] && echo next >>"$config"
        printf '%s\n' "url = \"LOCATION\"" "upload-file = \"$f\"" "header = \"$auth\"" \
            "header = \"Content-Type: application/octet-stream\"" \
            "header = \"Content-Range: bytes $offset-$((offset + n - 1))/$total\"" \
            "header = \"Expect:\"" "output = /dev/null" >>"$config"
        offset=$((offset + n))
    done
    t0=$(now)
    location=$(curl -s -D - -o /dev/null -H "$auth" -H 'Content-Type: application/json; charset=UTF-8' \
        -H 'X-Upload-Content-Type: application/octet-stream' -H "X-Upload-Content-Length: $total" \
        -H 'Expect:' -d "{\"title\": \"$1\"}" "$base/upload/drive/v2/files?uploadType=resumable" |
        sed -n 's/^[Ll]ocation: *\([^\r]*\).*/\1/p')
    [ -n "$location" ] || { echo "no session address for $1" >&2; exit 1; }
    local lines
    lines=$(<"$config")
    curl -s -K - <<<"${lines//LOCATION/"$location"}"
    t1=$(now)
    calc "$t1 - $t0"
}
# NAME: "CP_SECONDS SYNCED_SECONDS" of cp into the mount as NAME, then
# `cirrusvol sync`, both from the start of cp.
mount_copy() {
    local t0 t1 t2
    t0=$(now)
    cp "$work/big.bin" "$cv_mnt/$1"
    t1=$(now)
    "$cv_build/cirrusvol" sync "$cv_mnt" >/dev/null
    t2=$(now)
    echo "$(calc "$t1 - $t0") $(calc "$t2 - $t0")"
}
rows=()
row() {
    rows+=("$(printf '| %-62s | %-20s | %-12s |' "$@")")
    echo "${rows[-1]}" >&2
}

bench_start --seed empty
cp_ratios=(); sync_ratios=(); upload_ratios=(); locals=(); raws=(); cps=(); syncs=()
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2)); then
        local_s=$(local_copy "local$r.bin")
        cv_forget_requests; raw_s=$(raw_upload "raw$r.bin"); raw_shape=$(upload_shape)
        cv_forget_requests; read -r cp_s sync_s <<<"$(mount_copy "mnt$r.bin")"; mount_shape=$(upload_shape)
    else
        cv_forget_requests; read -r cp_s sync_s <<<"$(mount_copy "mnt$r.bin")"; mount_shape=$(upload_shape)
        cv_forget_requests; raw_s=$(raw_upload "raw$r.bin"); raw_shape=$(upload_shape)
        local_s=$(local_copy "local$r.bin")
    fi
    if [ "$raw_shape" != "$mount_shape" ]; then
        printf 'round %s: the two sides uploaded differently\ncurl:\n%s\nmount:\n%s\n' \
            "$r" "$raw_shape" "$mount_shape" >&2
        exit 1
    fi
    ((r > 1)) || printf 'upload requests of each side (method, uploadType, bytes, status):\n%s\n' "$mount_shape" >&2
    check_stored "raw$r.bin" $((size_mib << 20)) "$big_md5"
    check_stored "mnt$r.bin" $((size_mib << 20)) "$big_md5"
    printf '  round %s: local cp %.3f s, cp %.3f s, synced %.3f s, curl %.3f s\n' \
        "$r" "$local_s" "$cp_s" "$sync_s" "$raw_s" >&2
    locals+=("$local_s"); raws+=("$raw_s"); cps+=("$cp_s"); syncs+=("$sync_s")
    cp_ratios+=("$(calc "$local_s / $cp_s")")
    sync_ratios+=("$(calc "$raw_s / $sync_s")")
    upload_ratios+=("$(calc "$raw_s / ($sync_s - $cp_s)")")
done
bench_stop
row "cp of $size_mib MiB returns, of a local cp (speed)" "$(summary "${cp_ratios[@]}")" "at least 0.5"
row "cp + cirrusvol sync, of curl's resumable upload (speed)" "$(summary "${sync_ratios[@]}")" "at least 0.9"
row "cirrusvol sync after cp alone, of curl's upload (speed)" "$(summary "${upload_ratios[@]}")" "(the upload)"
row "seconds (median): local cp, cp, cp + sync, curl" "$(summary "${locals[@]}" | cut -d' ' -f1) $(summary \
    "${cps[@]}" | cut -d' ' -f1) $(summary "${syncs[@]}" | cut -d' ' -f1) $(summary "${raws[@]}" | cut -d' ' -f1)" ""

if ((big_gib > 0)); then
    echo "preparing $big_gib GiB ..." >&2
    rm -rf "$work/chunks" "$work/big.bin"
    head -c $((big_gib << 30)) /dev/urandom >"$work/huge.bin"
    huge_md5=$(md5sum "$work/huge.bin" | cut -d' ' -f1)
    peaks=()
    for ((r = 1; r <= rounds; r++)); do
        bench_start --seed empty
        mount_peak reset
        cp "$work/huge.bin" "$cv_mnt/huge.bin"
        "$cv_build/cirrusvol" sync "$cv_mnt" >/dev/null
        peaks+=("$(mount_peak)")
        check_stored huge.bin $((big_gib << 30)) "$huge_md5"
        echo "  round $r: peak resident ${peaks[-1]} MiB (of $(for pid in $cv_mount_pids; do
            echo "$pid $(cat "/proc/$pid/comm")"; done | paste -sd,))" >&2
        bench_stop
    done
    row "peak resident MiB, $big_gib GiB copied in and uploaded" "$(summary "${peaks[@]}")" "under 128"
fi

echo
printf '| %-62s | %-20s | %-12s |\n' "figure ($rounds rounds)" "median (min-max)" "goal"
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..64})" "$(printf -- '-%.0s' {1..22})" "$(printf -- '-%.0s' {1..14})"
printf '%s\n' "${rows[@]}"
